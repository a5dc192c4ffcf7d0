// Handler listings and stream-URL answers come from plug-ins that read servers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  // The fast reading must give what the Qt reading gives, whatever the text.
  const QList<ProtocolEntry> qt = ProtocolClient::parseListingQt(text, "fuzz");
  if (ProtocolClient::parseListing(text, "fuzz") != qt) std::abort();
  if (ProtocolClient::parseListingUtf8(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz") != qt)
    std::abort();
  (void)ProtocolClient::parseStreamURL(text);
  return 0;
}
