// What an agent hands the subtitle, template, command and window operations before any
// of it reaches the GUI thread: argument objects, template names, download addresses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_tool_operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  QVariantMap args = tpshell::agentArgsObject(text.c_str());
  (void)tpshell::pickSubSearch(args, QString::fromUtf8(text.c_str()), QStringLiteral("title"));
  (void)tpshell::menuInvokeParameter(args);
  for (auto it = args.cbegin(); it != args.cend(); ++it) (void)tpshell::agentValueText(it.value());
  const QString trimmed = tpshell::agentTrimmedArg(text.c_str());
  (void)tpshell::splitTemplateName(trimmed.toStdString(), int(size) - 2);
  const QString name = tpshell::agentSubtitleFileName(trimmed, QStringLiteral("0123abcd"));
  if (name.contains('/') || name.toUtf8().size() > 255) __builtin_trap();
  return 0;
}
