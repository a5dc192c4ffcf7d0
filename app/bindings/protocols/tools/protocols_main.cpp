// Prints the load status of every protocol plug-in, one tab-separated line per row,
// then the handler types and backend ids the registries hold. Exit status 0.
#include <cstdio>

#include "protocol_registry.h"

// Looks at the first argument alone: "--json" there gives a JSON array, anything else the table.
// The array adds each row's stem but leaves out the two closing lists of handlers and backends.
int main(int argc, char** argv) {
  bool json = argc > 1 && QString(argv[1]) == "--json";
  ProtocolRegistry& reg = ProtocolRegistry::shared();
  const QList<ProtocolLoadStatus> st = reg.boot(false);
  if (!json) {
    std::printf("type\tloaded\tversion\thandler\tbackend\tpath\terror\n");
    for (const ProtocolLoadStatus& s : st)
      std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", qPrintable(s.runtimeType), s.loaded ? "yes" : "no",
                  qPrintable(s.version), s.tprchRegistered ? "yes" : "no", s.tpffaRegistered ? "yes" : "no",
                  qPrintable(s.path), qPrintable(s.error));
    std::printf("handlers: %s\n", qPrintable(reg.tprchRegisteredTypes().join(' ')));
    std::printf("backends: %s\n", qPrintable(reg.tpffaRegisteredIDs().join(' ')));
    return 0;
  }
  QStringList rows;
  for (const ProtocolLoadStatus& s : st) {
    auto q = [](const QString& t) {
      QString o = t;
      // Backslashes must be doubled first: done later, the step would also double those added for
      // quotes, line breaks and tabs.
      o.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n").replace('\t', "\\t");
      return "\"" + o + "\"";
    };
    // All eight values go into one arg() call, which fills the places in a single pass, so a "%1"
    // inside an error text stays as it is.
    rows << QString("{\"runtimeType\":%1,\"stem\":%2,\"loaded\":%3,\"version\":%4,\"tprchRegistered\":%5,"
                    "\"tpffaRegistered\":%6,\"path\":%7,\"error\":%8}")
                .arg(q(s.runtimeType), q(s.stem), s.loaded ? "true" : "false", q(s.version),
                     s.tprchRegistered ? "true" : "false", s.tpffaRegistered ? "true" : "false", q(s.path),
                     q(s.error));
  }
  std::printf("[%s]\n", qPrintable(rows.join(',')));
  return 0;
}
