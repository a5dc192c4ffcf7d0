// Helpers shared by tests: a private temporary folder, a child process with
// its stdout on a pipe, loopback ports, whole-file reads, shell commands, and the
// guard that stops the servers and removes the folders a test process leaves.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace tp_test {

// The guard: one process per test process, started on first use, in its own session
// so that nothing aimed at the test (its process group, its process tree) reaches it.
// It holds a list of process groups, named network namespaces and folders. When the
// test process ends in any way (normally, on a failed assertion, killed at its
// timeout) its end of the socket closes, and the guard stops the groups still listed
// (SIGTERM, SIGKILL after 5 s), then deletes the namespaces and removes the folders
// still listed. A group is left alone when its leader's pid
// now names another process (the start time differs): the pid was reused.
namespace guard_detail {

inline const char* script() {
  return R"SH(trap '' HUP INT TERM QUIT PIPE
declare -A g d n
while IFS= read -r l; do
  case $l in
    "+g "*) set -- ${l:3}; g[$1]=$2 ;;
    "-g "*) unset "g[${l:3}]" ;;
    "+d "*) d[${l:3}]=1 ;;
    "-d "*) unset "d[${l:3}]" ;;
    "+n "*) n[${l:3}]=1 ;;
    "-n "*) unset "n[${l:3}]" ;;
  esac
done
started() { local s; s=$(cat /proc/$1/stat 2>/dev/null) || return 1; s=${s##*) }; set -- $s; echo ${20}; }
live=()
for p in "${!g[@]}"; do
  t=$(started $p) && [ "$t" != "${g[$p]}" ] && continue
  kill -TERM -- -$p 2>/dev/null && live+=($p)
done
running() { ps -e -o pgid=,stat= | awk -v g=$1 '$1 == g && $2 !~ /^Z/ { f = 1 } END { exit !f }'; }
for i in $(seq 50); do
  left=()
  for p in "${live[@]}"; do running $p && left+=($p); done
  live=("${left[@]}")
  [ ${#live[@]} -eq 0 ] && break
  sleep 0.1
done
for p in "${live[@]}"; do kill -KILL -- -$p 2>/dev/null; done
[ ${#live[@]} -gt 0 ] && sleep 0.2
for x in "${!n[@]}"; do ip netns del "$x" 2>/dev/null; done
for x in "${!d[@]}"; do rm -rf -- "$x"; done
)SH";
}

inline int start() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const char* sh = script();
  pid_t mid = fork();
  if (mid == 0) {
    // Only async-signal-safe calls until exec: the test may have threads.
    if (fork() != 0) _exit(0);
    setsid();
    dup2(sv[1], 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    execl("/bin/bash", "tp-test-guard", "-c", sh, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(sv[1]);
  if (mid < 0) {
    close(sv[0]);
    return -1;
  }
  waitpid(mid, nullptr, 0);
  return sv[0];
}

inline void note(const std::string& line) {
  static const int fd = start();
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

// /proc/<pid>/stat; empty when the process is gone (it may go while being read).
inline std::string proc_stat(const char* pid) {
  std::string st;
  int fd = open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return st;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) st.append(buf, size_t(n));
  close(fd);
  return n < 0 ? std::string() : st;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks.
inline std::string start_time(pid_t pid) {
  std::string st = proc_stat(std::to_string(pid).c_str());
  size_t rp = st.rfind(") ");
  if (rp == std::string::npos) return "0";
  std::istringstream in(st.substr(rp + 2));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; ++i) {
  }
  return field;
}

}  // namespace guard_detail

// Whether a process of the group is still running (zombies waiting for whoever
// adopted them do not count).
inline bool group_running(pid_t pgid) {
  if (kill(-pgid, 0) != 0) return false;
  DIR* d = opendir("/proc");
  if (!d) return true;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string st = guard_detail::proc_stat(e->d_name);
    size_t rp = st.rfind(") ");
    if (rp == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    if (sscanf(st.c_str() + rp + 2, "%c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z') {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The process group led by pgid is stopped by the guard should this process end
// before release_group(pgid).
inline void guard_group(pid_t pgid) {
  guard_detail::note("+g " + std::to_string(pgid) + " " + guard_detail::start_time(pgid));
}
inline void release_group(pid_t pgid) { guard_detail::note("-g " + std::to_string(pgid)); }
// The folder is removed by the guard should this process end before release_dir(path).
inline void guard_dir(const std::string& path) { guard_detail::note("+d " + path); }
inline void release_dir(const std::string& path) { guard_detail::note("-d " + path); }
// The named network namespace (ip netns) is deleted by the guard should this process
// end before release_netns(name).
inline void guard_netns(const std::string& name) { guard_detail::note("+n " + name); }
inline void release_netns(const std::string& name) { guard_detail::note("-n " + name); }

// Runs in a child between fork and exec: a process group of its own, led by the
// child, so that the whole server (its workers too) can be stopped at once.
inline void own_group_in_child() { setpgid(0, 0); }

// In the parent after fork: the child leads its own group (set on both sides so
// that no signal can come before it), guarded until stop_group.
inline void own_group_in_parent(pid_t pid) {
  setpgid(pid, pid);
  guard_group(pid);
}

// Stops the group led by pid: SIGTERM to all of it, the leader reaped, whatever is
// left of the group killed after 5 s; then the guard lets it go. *status is the
// leader's wait status when asked.
inline void stop_group(pid_t pid, int* status = nullptr) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  for (int i = 0; i < 500 && group_running(pid); ++i) usleep(10000);
  if (group_running(pid)) kill(-pid, SIGKILL);
  release_group(pid);
  if (status) *status = st;
}

// A fresh folder "<TMPDIR or /tmp>/<prefix>-XXXXXX", removed with its contents by
// the destructor. path stays empty when it could not be made.
struct TempDir {
  std::string path;
  pid_t owner = getpid();
  explicit TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (mkdtemp(b.data())) path = b.data();
    if (!path.empty()) guard_dir(path);
  }
  ~TempDir() {
    // A forked copy of this process that ends leaves the folder to the original.
    if (path.empty() || getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    release_dir(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A child process with its stdout on a pipe (out), leading a process group of its
// own that the guard watches; the destructor stops the whole group (stop_group).
// Code that reaps pid itself sets it to -1.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  pid_t owner = getpid();
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // argv[0] is looked up on PATH. stderr goes to err_path when given, else it
  // stays the test's own.
  bool start(const std::vector<std::string>& argv, const std::string& err_path = {}) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      own_group_in_child();
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      dup2(fds[1], 1);
      if (!err_path.empty()) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
      }
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return false;
    }
    own_group_in_parent(pid);
    out = fdopen(fds[0], "r");
    return true;
  }
  void close_out() {
    if (out) fclose(out);
    out = nullptr;
  }
  ~Child() {
    if (pid > 0 && getpid() == owner) stop_group(pid);
    close_out();
  }
};

// A child whose first line of output is the loopback port it bound, such as a python3
// stand-in server started on port 0.
struct PortChild {
  Child child;
  int port = -1;
  bool start(const std::vector<std::string>& argv) {
    if (!child.start(argv)) return false;
    char line[64];
    if (child.out && fgets(line, sizeof line, child.out)) port = std::atoi(line);
    child.close_out();
    return port > 0;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

inline bool can_connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A port on 127.0.0.1 that was free a moment ago; -1 when none was found. Another
// process (a concurrent test run) may bind it before it is used: servers of our own bind
// port 0 and report theirs, a port that must stay closed is a ClosedPort, and a daemon
// that must be told its port is started by start_on_free_port.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An ffmpeg input of 25 fps pictures whose brightness tells their frame number: frame n
// (counted from first) has luma 16 + (n mod 50) * 4.
inline std::string numbered_frames(const std::string& seconds, int first = 0, const std::string& size = "160x120") {
  return "-f lavfi -i \"color=size=" + size + ":rate=25:duration=" + seconds +
         ",format=yuv420p,geq=lum='16+mod(N+" + std::to_string(first) + "\\,50)*4':cb=128:cr=128\"";
}

// Rewrites the length a Matroska file states (its segment's duration, a big-endian double
// of milliseconds); false when the file has none in that form.
inline bool set_matroska_duration(std::string& bytes, double seconds) {
  const size_t at = bytes.find(std::string("\x44\x89\x88", 3));
  if (at == std::string::npos || at + 11 > bytes.size()) return false;
  const double ms = seconds * 1000;
  uint64_t raw;
  std::memcpy(&raw, &ms, 8);
  for (int i = 0; i < 8; i++) bytes[at + 3 + i] = char(raw >> (56 - 8 * i));
  return true;
}

// A loopback port held bound by this process and never listening: connections to it are
// refused, and no other process can bind it while it lives (the socket is bound without
// SO_REUSEADDR), unlike a free port given back.
struct ClosedPort {
  int fd = -1;
  int port = -1;
  ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd >= 0) close(fd);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
};

// While it lives, no file this process writes grows past 16 bytes: a write that would
// fails as on a full disk (EFBIG in place of ENOSPC, down the same error paths).
struct FullDisk {
  rlimit before{};
  void (*handler)(int) = nullptr;
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &before);
    handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

// Whether process pid holds a socket listening on TCP port `port` (any address, IPv4 or
// IPv6, of this network namespace): the listener is that server's and no other process's.
inline bool listens_on(pid_t pid, int port) {
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) sockets.push_back("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = readdir(d)) {
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    for (const std::string& s : sockets) found = found || s == target;
    if (found) break;
  }
  closedir(d);
  return found;
}

// Whether process pid has ended: reaped here when it is our child, else gone or a zombie.
inline bool process_ended(pid_t pid) {
  int st;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) return true;
  if (r == 0) return false;
  std::string s = guard_detail::proc_stat(std::to_string(pid).c_str());
  size_t rp = s.rfind(") ");
  return rp == std::string::npos || rp + 2 >= s.size() || s[rp + 2] == 'Z';
}

// How a server told to listen on a port came out.
enum class Listen { up, port_taken, failed };

// Whether a server's log says its address was in use ("Address already in use", as every
// daemon here words the error).
inline bool says_port_taken(const std::vector<std::string>& logs) {
  for (const std::string& path : logs) {
    std::string text = read_file(path);
    for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (text.find("address already in use") != std::string::npos) return true;
  }
  return false;
}

// Waits for server pid, told to listen on port, to hold the listener (up); or for its log
// to report the port in use, or for it to end: port_taken when its logs (files the caller
// removed before starting it) say another process bound the port first, else failed.
// A server neither up nor ended within the backstop has failed. Its caller stops it.
inline Listen await_listener(pid_t pid, int port, const std::vector<std::string>& logs, int backstop_s = 120) {
  for (int spins = 0; spins < backstop_s * 100; ++spins) {  // ends by readiness or exit, the count is a backstop
    if (listens_on(pid, port)) return Listen::up;
    if (says_port_taken(logs)) return Listen::port_taken;
    if (process_ended(pid)) return says_port_taken(logs) ? Listen::port_taken : Listen::failed;
    usleep(10000);
  }
  return Listen::failed;
}

// Runs argv as child (stderr to err_path), told to listen on port, and waits as
// await_listener does on err_path and logs (both removed first); a child not up is stopped.
inline Listen start_listening(Child& child, const std::vector<std::string>& argv, int port,
                              const std::string& err_path, std::vector<std::string> logs = {}) {
  logs.push_back(err_path);
  for (const std::string& l : logs) unlink(l.c_str());
  if (!child.start(argv, err_path)) return Listen::failed;
  Listen r = await_listener(child.pid, port, logs);
  if (r != Listen::up) {
    stop_group(child.pid);
    child.pid = -1;
    child.close_out();
  }
  return r;
}

// Starts a daemon that must be told its port number (it takes no listening descriptor and
// reports no port of its own choosing): start(port) starts it on a port free a moment ago
// and answers as await_listener does, having stopped it unless up. Another process may bind
// that port first; the daemon then reports the port in use and is started again on
// another. The port it is up on, or -1.
template <class Start>
int start_on_free_port(Start&& start, int attempts = 20) {
  for (int i = 0; i < attempts; ++i) {
    int port = free_port();
    if (port <= 0) return -1;
    Listen r = start(port);
    if (r == Listen::up) return port;
    if (r == Listen::failed) return -1;
  }
  return -1;
}

// A loopback TCP socket that listens and never accepts: the kernel completes handshakes
// from its backlog and nobody ever answers (a black-hole server). Its descriptor, or -1;
// the port in *port.
inline int silent_listener(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// Runs cmd through the shell; its stdout. *exit_code is its exit status, or -1
// when it could not run or did not exit normally. The shell leads a process group
// of its own, stopped by the guard should this process end meanwhile.
inline std::string run_command(const std::string& cmd, int* exit_code) {
  std::string out;
  *exit_code = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    own_group_in_child();
    dup2(fds[1], 1);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return out;
  }
  own_group_in_parent(pid);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n > 0) out.append(buf, size_t(n));
    else if (errno != EINTR) break;
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  release_group(pid);
  *exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace tp_test
