// gzip reader over zlib, with the output capped at 16 MiB.
#include <zlib.h>

#include <new>

#include "tpsf.h"

namespace tpsf {

int gunzip(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() <= 17 || uint8_t(in[0]) != 0x1F || uint8_t(in[1]) != 0x8B || uint8_t(in[2]) != 0x08) return GZ_BAD;
  z_stream z{};
  // 16 + MAX_WBITS: zlib reads the gzip header and checks the trailer itself.
  int rc = inflateInit2(&z, 16 + MAX_WBITS);
  if (rc == Z_MEM_ERROR) return GZ_OOM;
  if (rc != Z_OK) return GZ_BAD;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int result = GZ_OK;
  try {
    out.resize(4096);
    size_t used = 0;
    for (;;) {
      if (used == out.size()) {
        if (out.size() > kMaxPayload) {
          result = GZ_TOO_LARGE;
          break;
        }
        out.resize(out.size() * 2);
      }
      z.next_out = reinterpret_cast<Bytef*>(&out[used]);
      z.avail_out = uInt(out.size() - used);
      rc = inflate(&z, Z_NO_FLUSH);
      used = out.size() - z.avail_out;
      if (used > kMaxPayload) {
        result = GZ_TOO_LARGE;
        break;
      }
      if (rc == Z_STREAM_END) break;
      if (rc == Z_MEM_ERROR) {
        result = GZ_OOM;
        break;
      }
      // Input used up before the end of the stream, or corrupt data.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        result = GZ_BAD;
        break;
      }
      if (z.avail_in == 0 && z.avail_out != 0) {
        result = GZ_BAD;
        break;
      }
    }
    if (result == GZ_OK) out.resize(used);
  } catch (const std::bad_alloc&) {
    result = GZ_OOM;
  }
  inflateEnd(&z);
  if (result != GZ_OK) out.clear();
  return result;
}

}  // namespace tpsf
