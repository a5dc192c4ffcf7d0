// Handler listings and stream-URL answers come from plug-ins that read servers.
#include <cstddef>
#include <cstdint>

#include "protocol_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  (void)ProtocolClient::parseListing(text, "fuzz");
  (void)ProtocolClient::parseStreamURL(text);
  return 0;
}
