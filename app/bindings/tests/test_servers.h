// Local peers for the transport tests: the python3 test server, nginx (from
// tp_http_servers.h), and a test CA with a certificate for 127.0.0.1.
#pragma once

#include "tp_http_servers.h"
#include "tp_testsupport.h"

#include <fstream>
#include <string>
#include <vector>

namespace tp_test {

inline bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return bool(f);
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// python3 <script>: the script binds port 0 and prints the port first.
struct PythonServer {
  Child child;
  int port = -1;
  bool start(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"python3", "-u", script};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child.start(argv)) return false;
    char line[64] = {0};
    if (!child.out || !fgets(line, sizeof line, child.out)) return false;
    port = std::atoi(line);
    return port > 0;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A CA and a server certificate for 127.0.0.1 and localhost, made by openssl.
struct TestCA {
  std::string ca, cert, key;
  bool make(const std::string& dir) {
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    write_text(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string q = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "cd '" + dir + "' && openssl req -x509" + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=tp-test-ca"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
                      q + " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1" + q +
                      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                      " -out server.pem -days 2 -extfile ext.cnf" +
                      q;
    int rc = 0;
    run_command(cmd, &rc);
    return rc == 0;
  }
};

}  // namespace tp_test
