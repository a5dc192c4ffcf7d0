/*
 * Runs a private Samba server for the live tests and makes their test data. start() builds a
 * temporary folder, writes the configuration, adds the account and launches smbd on a free port;
 * restart() launches it again in the same folder, and stop() ends the servers and deletes the
 * folder. These steps share dir and port: configuration, pidfiles and log are found below dir, so
 * an empty dir means there is nothing to stop or restart. The smbclient functions go through the
 * same port with a separate client program.
 */
#include "smbd.h"

#include "tp_testsupport.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

namespace tp3c_test {

namespace {

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return bool(f);
}

int run(const std::string& cmd) {
  int code = 0;
  tp_test::run_command(cmd, &code);
  return code;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The test for pid >
// 0 comes first because kill() on 0 would address the caller's own process group.
bool pid_alive(const std::string& pidfile) {
  std::string p = tp_test::read_file(pidfile);
  int pid = std::atoi(p.c_str());
  return pid > 0 && kill(pid, 0) == 0;
}

}  // namespace

// Each xorshift step gives eight bytes, low byte first, and the inner bound cuts the last step
// short: n = 10 takes eight bytes from the first and two from the second. The result depends on n
// and seed alone, so a test can rebuild the expected content.
std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // The seed reaches only the low 32 bits, so the high half of the constant keeps x non-zero.
  // Started at zero, a xorshift generator would give zeros for ever.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = char(x >> (8 * k));
  }
  return out;
}

std::string sha256_hex(const void* data, size_t n) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
  static const char* k = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < len; ++i) {
    h += k[md[i] >> 4];
    h += k[md[i] & 15];
  }
  return h;
}

// Every failing path sets error. dir is set as soon as the folder exists, so the destructor's
// stop() also cleans up after a start that failed later.
bool Smbd::start(const std::string& extra, const std::string& shares) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tp3c-smbd-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    error = "mkdtemp failed";
    return false;
  }
  dir = tmpl;
  // mkdtemp creates the folder with mode 0700, and the accounts that smbd serves files under must
  // be able to pass through it to reach the shares.
  chmod(dir.c_str(), 0755);
  for (const char* d : {"share", "secure", "priv", "lock", "state", "cache", "pid", "ncalrpc", "log"})
    mkdir((dir + "/" + d).c_str(), 0755);
  // Called again for each port tried, as the port stands in the file. extra is written before the
  // first share header and so stays in [global]; shares comes last and must bring its own headers.
  auto config = [&](int port) {
    std::ostringstream c;
    c << "[global]\n"
      << "  server role = standalone server\n  interfaces = lo\n  bind interfaces only = yes\n"
      << "  smb ports = " << port << "\n"
      << "  disable netbios = yes\n  load printers = no\n  printcap name = /dev/null\n"
      << "  disable spoolss = yes\n"
      << "  log file = " << dir << "/log/log.%m\n"
      << "  lock directory = " << dir << "/lock\n  state directory = " << dir << "/state\n"
      << "  cache directory = " << dir << "/cache\n  pid directory = " << dir << "/pid\n"
      << "  private dir = " << dir << "/priv\n  ncalrpc dir = " << dir << "/ncalrpc\n"
      << "  passdb backend = tdbsam:" << dir << "/priv/passdb.tdb\n"
      << extra << "\n"
      << "[media]\n  path = " << dir << "/share\n  read only = yes\n  guest ok = yes\n"
      << "[secure]\n  path = " << dir << "/secure\n  read only = yes\n"
      << "  server smb encrypt = required\n"
      << shares;
    return write_file(dir + "/smb.conf", c.str());
  };
  // smbpasswd reads the configuration too; any port does for it.
  if (!config(445)) {
    error = "cannot write smb.conf";
    return false;
  }
  if (run("id smbtest >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin smbtest") != 0) {
    error = "cannot create the smbtest account";
    return false;
  }
  // With -s smbpasswd reads the password and its repetition from standard input, hence two equal
  // lines. -c points it at this folder's configuration, so the entry goes into the private passdb.
  if (run("printf 'Secret123\\nSecret123\\n' | smbpasswd -c " + dir +
          "/smb.conf -s -a smbtest >/dev/null 2>&1") != 0) {
    error = "smbpasswd failed";
    return false;
  }
  // Should this process die without stop(), a watchdog stops the servers and removes
  // the folder.
  std::string d = "'" + dir + "'";
  // The loop ends when this process is gone or when stop() has removed the folder; in the second
  // case the next test for the folder fails and nothing is killed. The pidfiles have to be read
  // before rm deletes them.
  run("(while kill -0 " + std::to_string(getpid()) + " 2>/dev/null && [ -d " + d +
      " ]; do sleep 0.5; done; [ -d " + d + " ] && { for f in smbd samba-dcerpcd; do [ -s " + d +
      "/pid/$f.pid ] && kill $(cat " + d + "/pid/$f.pid); done; sleep 1; rm -rf " + d +
      "; }) >/dev/null 2>&1 </dev/null &");
  // smbd must be told its port: started again on another when one is taken meanwhile.
  const std::string log = dir + "/log/smbd.out";
  port = tp_test::start_on_free_port([&](int p) {
    if (!config(p)) return tp_test::Listen::failed;
    unlink(log.c_str());
    int code = 0;
    // The status is that of echo, so an smbd that cannot run is noticed by await_listener and not
    // here.
    std::string pid = tp_test::run_command(
        "smbd --foreground --debug-stdout -s " + dir + "/smb.conf > " + log + " 2>&1 </dev/null & echo $!", &code);
    if (code != 0 || std::atoi(pid.c_str()) <= 0) return tp_test::Listen::failed;
    const pid_t smbd = std::atoi(pid.c_str());
    tp_test::Listen r = tp_test::await_listener(smbd, p, {log});
    if (r != tp_test::Listen::up) {
      // The failed server gets up to 500 * 20 ms = 10 s to end. The pidfiles go last:
      // stop_servers() needs them to find samba-dcerpcd, and stale ones would make a later call
      // signal pids that are no longer these servers.
      kill(smbd, SIGTERM);
      for (int i = 0; i < 500 && !tp_test::process_ended(smbd); ++i)  // ends by exit, the count is a backstop
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop_servers();
      for (const char* name : {"smbd", "samba-dcerpcd"}) unlink((dir + "/pid/" + name + ".pid").c_str());
    }
    return r;
  });
  if (port > 0) return true;
  error = "smbd did not come up: " + tp_test::read_file(log);
  return false;
}

// Stops smbd and the samba-dcerpcd it spawned, by their pidfiles, and waits for smbd to go.
void Smbd::stop_servers() {
  for (const char* name : {"smbd", "samba-dcerpcd"}) {
    std::string pf = dir + "/pid/" + name + ".pid";
    int pid = std::atoi(tp_test::read_file(pf).c_str());
    if (pid > 0) kill(pid, SIGTERM);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_alive(dir + "/pid/smbd.pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Uses smb.conf as start() last wrote it, so the port is fixed and no other is tried. Without an
// earlier successful start() it returns false and leaves error alone.
bool Smbd::restart() {
  if (dir.empty() || port <= 0) return false;
  stop_servers();
  for (const char* name : {"smbd", "samba-dcerpcd"}) unlink((dir + "/pid/" + name + ".pid").c_str());
  const std::string log = dir + "/log/smbd.out";
  unlink(log.c_str());
  int code = 0;
  std::string pid = tp_test::run_command(
      "smbd --foreground --debug-stdout -s " + dir + "/smb.conf > " + log + " 2>&1 </dev/null & echo $!", &code);
  if (code != 0 || std::atoi(pid.c_str()) <= 0) {
    error = "smbd did not start again";
    return false;
  }
  if (tp_test::await_listener(std::atoi(pid.c_str()), port, {log}) != tp_test::Listen::up) {
    error = "smbd did not come up again on port " + std::to_string(port) + ": " + tp_test::read_file(log);
    return false;
  }
  return true;
}

// A second call does nothing because dir is cleared, so a test may call this before the destructor
// does. The servers are stopped first, since their pidfiles lie in the folder being deleted.
void Smbd::stop() {
  if (dir.empty()) return;
  stop_servers();
  run("rm -rf '" + dir + "'");
  dir.clear();
}

std::vector<std::string> Smbd::smbclient_shares(const std::string& user_pass) const {
  int code = 0;
  std::string out = tp_test::run_command("smbclient -p " + std::to_string(port) +
                                             " -L //127.0.0.1 -U '" + user_pass + "' 2>/dev/null",
                                         &code);
  std::vector<std::string> names;
  // Rows look like "\tmedia           Disk      comment".
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || (line[0] != '\t' && line[0] != ' ')) continue;
    std::istringstream row(line);
    std::string name, type;
    // The table's heading is indented too and is dropped here, as its second word is not Disk; the
    // same goes for IPC$.
    if (row >> name >> type && type == "Disk") names.push_back(name);
  }
  return names;
}

// Times a single run of smbclient, including process start and login, and gives -1 if it exits
// with an error. option is not quoted, so it may hold several words.
double Smbd::smbclient_get_seconds(const std::string& share, const std::string& file,
                                   const std::string& option) const {
  std::string target = dir + "/got.bin";
  auto t0 = std::chrono::steady_clock::now();
  int code = 0;
  tp_test::run_command("smbclient -p " + std::to_string(port) + " //127.0.0.1/" + share +
                           " -U smbtest%Secret123 " + option + " -c 'get " + file + " " + target +
                           "' >/dev/null 2>&1",
                       &code);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  unlink(target.c_str());
  return code == 0 ? s : -1;
}

}  // namespace tp3c_test
