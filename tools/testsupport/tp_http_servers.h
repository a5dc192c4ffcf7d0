// Loopback HTTP servers for tests: nginx as one process (no master, no daemon)
// run from a prefix folder that holds its configuration, logs and temporary
// files, and python3's http.server.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tp_testsupport.h"

namespace tp_test {

// start(prefix, http, ports): `http` goes inside the http block: server blocks
// and any http-level lines (log formats, types). "@PORT0@", "@PORT1@", ... stand
// for free ports picked here. Every request is logged to <prefix>/access.log
// unless a server says otherwise; unknown types go out as application/octet-stream.
struct Nginx {
  std::unique_ptr<Child> child;
  std::vector<int> ports;
  std::string prefix;
  // Lines of the main context, before everything else (load_module ...).
  std::string main_lines;
  // Why the last start failed, with nginx's own error log.
  std::string error;

  // A server block listening on @PORT0@ and serving root, with extra directives.
  static std::string site(const std::string& root, const std::string& extra = {}) {
    return "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + root + ";\n" + extra + "  }\n";
  }

  bool start(const std::string& dir, const std::string& http, int port_count = 1) {
    prefix = dir;
    error.clear();
    const std::string tmp = dir + "/nginx-tmp";
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    // nginx cannot report a port it picked itself: take free ones and retry when
    // another process binds one first (nginx then exits without a pid file).
    for (int attempt = 0; attempt < 20; ++attempt) {
      stop();
      ports.clear();
      std::string body = http;
      for (int i = 0; i < port_count; ++i) {
        int p = free_port();
        if (p <= 0) return fail("no free loopback port");
        ports.push_back(p);
        const std::string key = "@PORT" + std::to_string(i) + "@", val = std::to_string(p);
        for (size_t at = 0; (at = body.find(key, at)) != std::string::npos; at += val.size())
          body.replace(at, key.size(), val);
      }
      std::filesystem::remove(dir + "/nginx.pid", ec);
      std::filesystem::remove(dir + "/error.log", ec);
      {
        std::ofstream conf(dir + "/nginx.conf", std::ios::binary);
        conf << main_lines << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log;\nevents { worker_connections 256; }\n"
             << "http {\n  access_log " << dir << "/access.log;\n  default_type application/octet-stream;\n"
             << "  client_body_temp_path " << tmp << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n"
             << "  fastcgi_temp_path " << tmp << "/fcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n"
             << "  scgi_temp_path " << tmp << "/scgi;\n"
             << body << "}\n";
        if (!conf) return fail("cannot write " + dir + "/nginx.conf");
      }
      auto c = std::make_unique<Child>();
      if (!c->start({"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}, dir + "/server.log"))
        return fail("cannot run nginx");
      child = std::move(c);
      // The pid file comes after every listening socket is bound, so once it
      // names our child the ports are ours.
      for (int spins = 0; spins < 1000; ++spins) {  // ends by readiness or exit, the count is a backstop
        int st;
        if (waitpid(child->pid, &st, WNOHANG) == child->pid) {
          child->pid = -1;
          break;
        }
        if (std::atoi(read_file(dir + "/nginx.pid").c_str()) == child->pid) {
          bool up = true;
          for (int p : ports) up = up && can_connect(p);
          if (up) return true;
        }
        usleep(10000);
      }
      // Only a port clash is worth another try; a bad configuration or a
      // server alive but never ready stays so.
      if (child->pid > 0 || read_file(dir + "/error.log").find("Address already in use") == std::string::npos) break;
    }
    stop();
    return fail("nginx did not start");
  }

  void stop() { child.reset(); }

  int port(int i = 0) const { return ports[size_t(i)]; }
  std::string url(int i, const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port(i)) + path;
  }
  std::string url(const std::string& path) const { return url(0, path); }

 private:
  bool fail(const std::string& why) {
    error = why + " (prefix " + prefix + ")\n" + read_file(prefix + "/error.log") + read_file(prefix + "/server.log");
    return false;
  }
};

// python3's http.server serving a folder on a port it picks itself; it names the
// port on its first line. Its request log (stderr) goes to log_path.
struct PythonHttpServer {
  Child child;
  int port = -1;
  bool start(const std::string& root, const std::string& log_path) {
    if (!child.start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root},
                     log_path))
      return false;
    char line[256];
    const std::string lead = "Serving HTTP on 127.0.0.1 port ";
    if (child.out && fgets(line, sizeof line, child.out) && std::string(line).rfind(lead, 0) == 0)
      port = std::atoi(line + lead.size());
    return port > 0 && can_connect(port);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace tp_test
