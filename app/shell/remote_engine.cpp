/*
 * Listens for remote-control datagrams on a thread of its own and publishes what they describe on
 * the GUI thread. start hands the library a transport table, which opens the socket through tBind,
 * and then launches the loop. The loop waits on the socket and an eventfd outside the library's
 * executor, enters it to decode, and posts a report or an error back. stop must join the thread
 * before the descriptors it polls are closed.
 */
#include "remote_engine.h"

#include <QByteArray>
#include <QPointer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "credential_store.h"
#include "engine_call.h"
#include "main_thread.h"
#include "tprc.h"

namespace tpshell {
namespace {

using L = EngineQueue::Lib;

// A null pointer becomes an empty string, since constructing std::string from null is undefined.
std::string text(const char *t) { return t ? std::string(t) : std::string(); }

std::string randomSecret() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 32 are filled. Base64 turns them into 44 characters.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe to fall back on
    }
    got += size_t(n);
  }
  return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toBase64().toStdString();
}

// The values of the decoded datagram, read in the same executor turn as its decode.
RemoteReport readReport() {
  // The library's texts are copied into the report here, so nothing in it points into the library
  // once the executor turn ends.
  RemoteReport r;
  r.state = tprc_state();
  r.positionMs = tprc_position();
  r.durationMs = tprc_progress_duration_ms();
  if (const char *u = tprc_uri()) r.uri = u;
  if (const char *i = tprc_imdb_id()) r.imdbID = i;
  r.volumePermille = tprc_volume_permille();
  r.muted = tprc_is_muted();
  // A negative id means no command, and an id without a name also leaves commandName empty.
  int id = tprc_command();
  if (id >= 0)
    if (const char *n = tprc_command_name(id)) r.commandName = n;
  return r;
}

}  // namespace

std::string RemoteEngine::secretItemName() {
  return std::string(SecretServiceStore::kApplicationID) + ".remote.secret";
}

RemoteEngine::RemoteEngine(CredentialStore &credentials, QObject *parent)
    : QObject(parent), credentials_(credentials), table_(std::make_unique<tprc_transport>()) {
  *table_ = tprc_transport{this, &tBind, &tSend, &tRecv, &tClose};
}

RemoteEngine::~RemoteEngine() {
  stop();
  // The library holds a raw pointer to the table, so it is withdrawn before the member is freed.
  // An engine that never started skips this.
  if (installed_) onEngine(L::RemoteControl, [] { tprc_set_transport(nullptr); });
}

std::string RemoteEngine::persistedSecret() {
  if (const char *env = std::getenv(kSecretVar); env && *env) return env;
  SecretRead held = credentials_.read(secretItemName(), SecretKind::key);
  if (held.status == SecretRead::Status::found && !held.value.empty()) return held.value;
  std::string fresh = randomSecret();
  // An item found empty is overwritten too. After a failed read nothing is stored, so the next
  // call makes a different secret.
  if (held.status != SecretRead::Status::failed) credentials_.write(secretItemName(), SecretKind::key, fresh);
  return fresh;
}

bool RemoteEngine::start(int port, std::optional<std::string> sharedSecret) {
  // While the loop runs, a second start changes nothing, even with another port or secret.
  if (polling_) return true;
  // An empty secret would switch authentication off in the library.
  const std::string secret = sharedSecret && !sharedSecret->empty() ? *sharedSecret : persistedSecret();
  int code = 0;
  std::string error;
  // One executor turn covers setup and listening: the secret and the authentication demand are in
  // place before the port opens, and the error text is read before another caller's work can
  // replace it.
  onEngine(L::RemoteControl, [&] {
    tprc_set_transport(table_.get());
    installed_ = true;
    tprc_set_shared_secret(secret.c_str());
    tprc_require_auth(1);
    tprc_arm_uri_commands(0);
    code = tprc_listen(port);
    boundPort_ = tprc_listen_bound_port();
    if (code != 0) error = text(tprc_last_error());
  });
  lastError_ = error;
  listening_ = code == 0;
  if (code != 0) {
    emit changed();
    return false;
  }
  state_.deviceCode = deviceCode();
  // Created before the thread, which reads wake_. Should this fail, poll ignores the negative
  // descriptor and the loop notices a stop when its wait times out.
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  polling_ = true;
  thread_ = std::thread([this] { loop(); });
  emit changed();
  return true;
}

void RemoteEngine::stop() {
  const bool was = polling_.exchange(false);
  if (wake_ >= 0) {
    // The eventfd is never read, so it stays readable and ends both the loop's wait and a pause
    // after a refusal.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
  // A stop without a start, or a second one, ends here without a signal.
  if (!was && !listening_) return;
  onEngine(L::RemoteControl, [] { tprc_stop(); });
  listening_ = false;
  boundPort_ = 0;
  emit changed();
}

void RemoteEngine::loop() {
  while (polling_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (waitHook_) waitHook_(true);
    int n = ::poll(p, 2, int(waitTimeout_.count()));
    if (waitHook_) waitHook_(false);
    if (!polling_) break;
    // Covers a timeout, an interrupted poll and a wake-up without socket activity.
    if (n <= 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;  // a quiet turn
    int code = 0;
    RemoteReport report;
    std::string error;
    onEngine(L::RemoteControl, [&] {
      code = tprc_poll(0);
      if (code == 0) report = readReport();
      else if (code != TPRC_ERR_TIMEOUT) error = text(tprc_last_error());
    });
    if (code == TPRC_ERR_TIMEOUT) continue;
    if (code == 0) {
      post({true, std::move(report), {}});
      continue;
    }
    post({false, {}, std::move(error)});
    // Spaces out refusals: with 500 ms between them, a steady stream yields about two errors a
    // second.
    pauseAfterRefusal();
  }
}

void RemoteEngine::post(Arrival a) {
  // Through our own locked hand-over, so ThreadSanitizer sees what the loop wrote published.
  QPointer<RemoteEngine> self(this);
  postToMainThread([self, a = std::move(a)] {
    if (!self) return;
    if (a.ok) self->received(a.report);
    else self->failed(a.error);
  });
}

void RemoteEngine::pauseAfterRefusal() {
  if (pause_) {
    pause_(kRefusedPause);
    return;
  }
  pollfd p{wake_, POLLIN, 0};
  // Watches only the wake descriptor, so arriving datagrams do not shorten the pause. An
  // interrupted wait begins again at full length.
  while (polling_ && ::poll(&p, 1, int(kRefusedPause.count())) < 0 && errno == EINTR) {
  }
}

void RemoteEngine::received(const RemoteReport &r) {
  state_ = state_.received(r);
  emit changed();
  if (onCommand) onCommand(state_.lastCommand);
}

void RemoteEngine::failed(const std::string &error) {
  lastError_ = error;
  state_.lastError = error;
  emit changed();
}

std::string RemoteEngine::deviceCode() const {
  return onEngine(L::RemoteControl, [] { return text(tprc_device_code()); });
}

std::string RemoteEngine::version() const {
  return onEngine(L::RemoteControl,
                  [] { return EngineVersions::remoteText(tprc_contract_level(), tprc_command_count()); });
}

int RemoteEngine::commandCount() const {
  return onEngine(L::RemoteControl, [] { return tprc_command_count(); });
}

std::vector<std::string> RemoteEngine::commandNames() const {
  return onEngine(L::RemoteControl, [] {
    std::vector<std::string> out;
    // Ids without a name are skipped, so a position in the result need not equal the command id.
    for (int i = 0, n = tprc_command_count(); i < n; ++i)
      if (const char *name = tprc_command_name(i)) out.emplace_back(name);
    return out;
  });
}

// ---- transport: a plain loopback socket without address reuse, so a port that is
// taken stays taken (two listeners on one port would each get a share of the datagrams).

int RemoteEngine::tBind(void *user, int port, int *bound) {
  auto *self = static_cast<RemoteEngine *>(user);
  // One socket at a time: a second bind would overwrite fd_ and leak the open one.
  if (self->fd_ >= 0) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Asks the system for the actual port, which differs from the requested one when that was 0.
  sockaddr_in got{};
  socklen_t gl = sizeof got;
  *bound = ::getsockname(fd, reinterpret_cast<sockaddr *>(&got), &gl) == 0 ? ntohs(got.sin_port) : 0;
  self->fd_ = fd;
  return 0;
}

// Replies are never sent: received commands are only shown.
int RemoteEngine::tSend(void *, int, const uint8_t *, size_t) { return -1; }

// Called with the datagram already waiting (or gone): never blocks.
int RemoteEngine::tRecv(void *user, int, uint8_t *buf, size_t cap, size_t *len, int *peer) {
  auto *self = static_cast<RemoteEngine *>(user);
  *peer = -1;
  if (self->fd_ < 0) return -1;
  ssize_t n;
  // MSG_TRUNC makes recv return the datagram's full length: 1500 bytes into a 1024-byte buffer
  // give n = 1500, and the length reported below is cut to 1024.
  do n = ::recv(self->fd_, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
  while (n < 0 && errno == EINTR);
  // 0 says nothing was waiting, -1 a real error; a datagram returns 1, even an empty one.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  *len = size_t(n) > cap ? cap : size_t(n);
  return 1;
}

void RemoteEngine::tClose(void *user) {
  auto *self = static_cast<RemoteEngine *>(user);
  if (self->fd_ >= 0) ::close(self->fd_);
  // Lets a repeated close do nothing and a later tBind succeed.
  self->fd_ = -1;
}

}  // namespace tpshell
