// Stored and model-made JSON the shell reads: the recent-files list, home rows with their
// cells, template nodes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "recent_items.h"
#include "records.h"
#include "tpjson.h"

// Tries the input first as a stored recent-files list, then, when it parses as JSON, as home rows
// and template nodes for an array root or as one cell for an object root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  auto list = tpshell::RecentItems::parseList(text);
  if (!list.empty()) (void)tpshell::RecentItems::writeList(list);
  tpjson::Document doc;
  if (doc.parse(std::string_view(text))) {
    tpjson::Value root = doc.root();
    if (root.is_arr()) {
      int64_t i = 0;
      for (tpjson::Value v : root.elements()) {
        if (!v.is_obj()) continue;
        // The same object is read both as a row and as a node, whichever it resembles.
        if (auto row = tpshell::HomeRow::fromJson(v)) (void)std::hash<tpshell::HomeRow>{}(*row);
        (void)tpshell::TemplateNode::fromParser(i++, v).widget();
      }
    } else if (root.is_obj()) {
      (void)tpshell::HomeCell::fromJson(root);
    }
  }
  return 0;
}
