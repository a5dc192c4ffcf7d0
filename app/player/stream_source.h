// What the player needs of a byte source that feeds the engine through a tppe_io table (a
// remote file of a socket-stream protocol). The protocol layer connects and sizes it; the
// player owns it from the open on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "tppe.h"

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The source's runtime type, for example "SFTP".
  virtual std::string runtimeType() const = 0;
  // Valid as long as this object lives.
  virtual const tppe_io *ioPointer() = 0;
  // Reads fail and the interrupt entry reports 1 from now on; any thread, any number of times.
  virtual void cancel() = 0;
  // Acts once: closes the remote file and disconnects.
  virtual void close() = 0;
  // A fresh, connected source for the same item (used to reopen it); null when that fails.
  virtual std::shared_ptr<StreamSource> reopen() = 0;
  // Why reading last failed, in the source's words; empty when it does not know. Any thread.
  virtual std::string lastError() const { return {}; }
  // The server read from ("host" or "host:port"); empty when there is none to name.
  virtual std::string server() const { return {}; }
};

// A stream source over any bridge object with runtimeType(), ioPointer(), cancel() and
// close() (the protocol layer's bridge), reopened through the given function.
template <class Bridge>
class BridgeStreamSource : public StreamSource {
 public:
  using Reopen = std::function<std::shared_ptr<Bridge>()>;
  BridgeStreamSource(std::shared_ptr<Bridge> bridge, Reopen reopen)
      : bridge_(std::move(bridge)), reopen_(std::move(reopen)) {}
  std::string runtimeType() const override { return text(bridge_->runtimeType()); }
  const tppe_io *ioPointer() override { return bridge_->ioPointer(); }
  void cancel() override { bridge_->cancel(); }
  void close() override { bridge_->close(); }
  std::shared_ptr<StreamSource> reopen() override {
    std::shared_ptr<Bridge> fresh = reopen_ ? reopen_() : nullptr;
    if (!fresh) return nullptr;
    return std::make_shared<BridgeStreamSource>(std::move(fresh), reopen_);
  }
  std::string lastError() const override {
    if constexpr (requires(const Bridge &b) { b.lastError(); })
      return text(bridge_->lastError());
    else
      return {};
  }
  std::string server() const override {
    if constexpr (requires(const Bridge &b) { b.server(); })
      return text(bridge_->server());
    else
      return {};
  }
  Bridge &bridge() const { return *bridge_; }

 private:
  template <class T>
  static std::string text(const T &s) {
    if constexpr (std::is_convertible_v<T, std::string>)
      return std::string(s);
    else
      return s.toStdString();
  }
  std::shared_ptr<Bridge> bridge_;
  Reopen reopen_;
};
