// What the player needs of a byte source that feeds the engine through a tppe_io table (a
// remote file of a socket-stream protocol). The protocol layer connects and sizes it; the
// player owns it from the open on.
#pragma once

#include <memory>
#include <string>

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
};
