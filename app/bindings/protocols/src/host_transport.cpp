/*
 * Runs the shared transport's install step before reading its two pointers.
 */
#include "host_transport.h"

#include "quorvane_io.h"

HostTransport installHostTransport() {
  QuorvaneIO& t = QuorvaneIO::shared();
  t.install();
  return {t.ioPointer(), t.httpPointer()};
}
