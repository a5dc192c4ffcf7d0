// Local peers for the transport tests: the python3 test server, nginx from a
// generated configuration, and a test CA with a certificate for 127.0.0.1.
#pragma once

#include "tp_testsupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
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

// nginx with the given server blocks; "@PORT0@", "@PORT1@", ... stand for
// free ports picked here (retried when another process takes one first).
struct Nginx {
  std::unique_ptr<Child> child;
  std::vector<int> ports;
  bool start(const std::string& dir, const std::string& servers, int portCount) {
    std::string tmp = dir + "/nginx-tmp";
    std::filesystem::create_directories(tmp);
    for (int attempt = 0; attempt < 20; ++attempt) {
      ports.clear();
      std::string body = servers;
      for (int i = 0; i < portCount; ++i) {
        int p = free_port();
        if (p <= 0) return false;
        ports.push_back(p);
        replace_all(body, "@PORT" + std::to_string(i) + "@", std::to_string(p));
      }
      std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
                         "/nginx.pid;\nerror_log " + dir + "/error.log;\nevents { worker_connections 256; }\n" +
                         "http {\n  access_log off;\n  default_type application/octet-stream;\n" +
                         "  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp + "/proxy;\n" +
                         "  fastcgi_temp_path " + tmp + "/fcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n" +
                         "  scgi_temp_path " + tmp + "/scgi;\n" + body + "}\n";
      write_text(dir + "/nginx.conf", conf);
      auto c = std::make_unique<Child>();
      if (!c->start({"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}, dir + "/server.log"))
        return false;
      bool up = false, died = false;
      for (int i = 0; i < 500 && !up && !died; ++i) {
        int st;
        if (waitpid(c->pid, &st, WNOHANG) == c->pid) {
          c->pid = -1;
          died = true;
          break;
        }
        up = true;
        for (int p : ports) up = up && can_connect(p);
        if (!up) usleep(10000);
      }
      if (up) {
        // A clash shows as nginx exiting right after another server answered.
        usleep(30000);
        int st;
        if (waitpid(c->pid, &st, WNOHANG) == c->pid) {
          c->pid = -1;
          continue;
        }
        child = std::move(c);
        return true;
      }
    }
    return false;
  }
  std::string url(int i, const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ports[size_t(i)]) + path;
  }
};

}  // namespace tp_test
