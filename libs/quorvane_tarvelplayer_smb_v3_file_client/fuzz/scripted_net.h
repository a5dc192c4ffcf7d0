// A transport that plays bytes from memory as the server's side and drops what is sent.
#pragma once

#include "src/tp3c_net.h"

#include <cstring>

struct ScriptedNet {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

inline int sn_connect(void*, const char*, int, int) { return 0; }
inline int sn_write(void*, const void*, size_t) { return 0; }
inline long sn_read(void* ctx, void* buf, size_t len, int) {
  ScriptedNet* s = static_cast<ScriptedNet*>(ctx);
  if (s->pos >= s->size) return 0;
  size_t n = s->size - s->pos < len ? s->size - s->pos : len;
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return long(n);
}
inline void sn_close(void*) {}

inline void scripted_net(tp3c_net* net, ScriptedNet* s) {
  std::memset(net, 0, sizeof *net);
  net->ctx = s;
  net->connect = sn_connect;
  net->write = sn_write;
  net->read = sn_read;
  net->close = sn_close;
}
