/*
 * Turns a player frame into the picture a viewer sees and encodes it as a PNG marked sRGB. The
 * frame's bytes are wrapped without a copy, stretched to the aspect size, turned by the rotation
 * and converted to RGBA; the encoder then works in memory, and the file is written last. An empty
 * image or byte array carries a failure from one step to the next.
 */
#include "frame_png.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QTransform>

#include <zlib.h>

namespace {
void put_be32(QByteArray &b, uint32_t v) {
  b.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// An sRGB chunk (perceptual intent) right after IHDR, unless the encoder wrote one.
QByteArray with_srgb_chunk(const QByteArray &png) {
  // Signature 8, length and type 8, header data 13, CRC 4: IHDR ends at byte 33.
  const int ihdr_end = 8 + 8 + 13 + 4;
  if (png.size() < ihdr_end || png.indexOf("sRGB") >= 0) return png;
  QByteArray chunk;
  put_be32(chunk, 1);
  QByteArray body("sRGB");
  body.append(char(0));
  chunk.append(body);
  // A PNG CRC covers type and data but not the length, which is why body is built apart from
  // chunk.
  put_be32(chunk, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))));
  QByteArray out = png.left(ihdr_end);
  out.append(chunk);
  out.append(png.mid(ihdr_end));
  return out;
}
}  // namespace

QImage shownImage(const tpbk::Frame &f) {
  if (f.width <= 0 || f.height <= 0 || f.bytes.size() < size_t(f.stride) * size_t(f.height)) return {};
  // BGRA bytes are Qt's RGB32 on a little-endian machine; the picture is opaque.
  QImage img(f.bytes.data(), f.width, f.height, f.stride, QImage::Format_RGB32);
  // Aspect describes the picture before its turn, so scaling comes first: 120x90 with aspect
  // 160x90 and rotation 90 becomes 160x90, then 90x160.
  if (f.aspect.width > 0 && f.aspect.height > 0 && !(f.aspect == tpbk::Size{f.width, f.height}))
    img = img.scaled(f.aspect.width, f.aspect.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (f.rotation % 360 != 0) img = img.transformed(QTransform().rotate(f.rotation));
  // Until here img may still point into the frame's bytes; the conversion makes a copy that can
  // outlive the frame.
  return img.convertToFormat(QImage::Format_RGBA8888);
}

QByteArray framePng(const tpbk::Frame &f) {
  QImage rgba = shownImage(f);
  if (rgba.isNull()) return {};
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  QImageWriter w(&buf, "png");
  if (!w.write(rgba)) return {};
  return with_srgb_chunk(png);
}

bool writeFramePng(const tpbk::Frame &frame, const QString &path, QString *error) {
  QByteArray png = framePng(frame);
  if (png.isEmpty()) {
    if (error) *error = QStringLiteral("the frame could not be encoded");
    return false;
  }
  QSaveFile out(path);
  // QSaveFile writes to a temporary file, so a failure before commit leaves an existing file at
  // path as it was.
  if (!out.open(QIODevice::WriteOnly) || out.write(png) != png.size() || !out.commit()) {
    if (error) *error = out.errorString();
    return false;
  }
  return true;
}
