// The XDR reader with the reply decoders: the RPC reply check, GETPORT, EXPORT, MNT and
// the NFS replies, each fed the input as the reply record of a call.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nx.h"

namespace {

// A transport that answers every call with the fuzz input, its XID patched to match.
struct Echo {
  const uint8_t* data;
  size_t size;
};

int echo_call(nx_tx* t, const char*, int, int, int, const uint8_t* call, size_t len, nbuf* reply) {
  Echo* e = (Echo*)t->context;
  reply->length = 0;
  if (nbuf_put(reply, e->data, e->size) != 0) return -1;
  if (reply->length >= 4 && len >= 4) memcpy(reply->data, call, 4);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // Bare reader: every decoder on the raw bytes; the error must stick.
  xdr_reader r;
  xd_init(&r, data, size);
  for (size_t i = 0; i < 64 && xd_ok(&r); ++i) {
    uint32_t n = 0;
    switch (i % 5) {
      case 0: xd_u32(&r); break;
      case 1: xd_bool(&r); break;
      case 2: xd_opaque(&r, &n, 4096); break;
      case 3: xd_u64(&r); break;
      case 4: xd_opaque_fixed(&r, 8); break;
    }
  }
  if (!xd_ok(&r)) {
    size_t at = r.position;
    uint32_t n;
    if (xd_u32(&r) != 0 || xd_opaque(&r, &n, 64) != nullptr || r.position != at) abort();
  }

  Echo e{data, size};
  nx_tx t;
  memset(&t, 0, sizeof t);
  t.context = &e;
  t.call = echo_call;
  nx_sess s;
  nx_sess_init(&s);
  s.tx = &t;
  s.jukebox_retries = 0;
  s.timeout_ms = 1;
  s.mount_port_cfg = 20048;
  s.nfs_port_cfg = 2049;
  nx_connect(&s, "fuzz", 0, 0, 1, 0);
  int port = 0;
  getport(&s, NX_MOUNT, 6, &port);
  nx_export* ex = nullptr;
  int n = 0;
  if (nx_exports(&s, &ex, &n) == 0) nx_exports_free(ex, n);
  nx_mount(&s, "/e");
  s.mounted = 1;
  nx_fsinfo(&s);
  nx_fh fh;
  nx_fattr a;
  nx_resolve(&s, "a/b", &fh, &a);
  nx_resolve(&s, "", &fh, &a);
  char* target = nullptr;
  if (nx_readlink(&s, "l", &target) == 0) free(target);
  s.tx = nullptr;
  nx_sess_free(&s);
  return 0;
}
