// 64 cached feeds of 500 episodes each; one feed folder listed through the
// registry, which fetches (from the cache) and parses every feed again. The
// reference is expat reading the same 64 documents, with no feed logic at all.
#include <dlfcn.h>
#include <expat.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quorvane_http_helpers.h"
#include "tprch.h"

namespace {

// Monotonic time in seconds, for measuring intervals only.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Builds one RSS document whose items include an entity and a CDATA section, so the parsers meet
// more than plain text. The guid joins feed and episode number, such as f7-12, and is unique
// across feeds. Minutes run from 10 to 59 and always have two digits: episode 73 gets 10 + 73 % 50
// = 33.
std::string make_feed(int f) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed " +
                  std::to_string(f) + "</title><itunes:image href=\"https://h/c.jpg\"/>\n";
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    s += "<item><title>Episode " + n + " &amp; friends</title><guid isPermaLink=\"false\">f" + std::to_string(f) +
         "-" + n + "</guid><pubDate>Tue, 10 Jun 2003 04:" + std::to_string(10 + i % 50) +
         ":00 GMT</pubDate><description><![CDATA[<p>Show notes for episode " + n +
         ", with a paragraph or two of text that the scanner skips.</p>]]></description>"
         "<itunes:duration>1:02:03</itunes:duration><enclosure url=\"https://cdn.h/f" + std::to_string(f) + "/" + n +
         ".mp3\" type=\"audio/mpeg\" length=\"12345678\"/></item>\n";
  }
  return s + "</channel></rss>\n";
}

}  // namespace

int main() {
  void* h = dlopen(TPPOD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  auto get = reinterpret_cast<tprch_get_fn>(dlsym(h, "tprch_get"));
  if (tprch_register(get()) != 0) {
    std::printf("register: %s\n", tprch_last_error());
    return 1;
  }
  std::vector<std::string> feeds;
  std::string urls;
  size_t total = 0;
  for (int f = 0; f < 64; ++f) {
    feeds.push_back(make_feed(f));
    total += feeds.back().size();
    std::string u = "http://h/f" + std::to_string(f) + ".xml";
    quorvane_fake_set("GET", u.c_str(), 200, nullptr, feeds.back().data(), feeds.back().size());
    // Writes a backslash and an n, not a line break: the URLs go inside a JSON string, where a raw
    // newline is not allowed and this escape stands for one.
    urls += (f ? "\\n" : "") + u;
  }
  tprch_set_io(quorvane_io_over_http(quorvane_http_fake(), nullptr));
  std::string s = "{\"RuntimeType\":\"PODCASTS\",\"URL\":\"" + urls + "\"}";
  if (tprch_list(s.c_str(), "http://h/f7.xml") != 0) {  // fills the cache
    std::printf("list failed: %s\n", tprch_last_error());
    return 1;
  }
  double best = 1e9, ref = 1e9;
  for (int round = 0; round < 5; ++round) {
    double t0 = now_s();
    int rc = tprch_list(s.c_str(), "http://h/f7.xml");
    // The fastest of five rounds is kept, which filters out delays caused by other load. A failed
    // listing ends the run before its time can be reported.
    best = std::min(best, now_s() - t0);
    if (rc != 0) {
      std::printf("list failed: %s\n", tprch_last_error());
      return 1;
    }
    t0 = now_s();
    for (auto& f : feeds) {
      // A parser handles one document, so each feed gets a new one, and its creation is timed too.
      // No handlers are set, so only the parsing itself is measured. This constructor does no
      // namespace processing, so the undeclared itunes prefix is accepted.
      XML_Parser p = XML_ParserCreate("UTF-8");
      if (XML_Parse(p, f.data(), int(f.size()), XML_TRUE) != XML_STATUS_OK) std::printf("expat refused a feed\n");
      XML_ParserFree(p);
    }
    ref = std::min(ref, now_s() - t0);
  }
  rusage ru{};
  // The peak covers the whole process, so it includes the 64 source documents held in feeds and
  // expat's memory as well as the plug-in's.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("podcast tprch_list: one feed folder, 64 cached feeds x 500 episodes (%.1f MiB of XML)\n",
              total / 1048576.0);
  std::printf("  ours      %.3f s cache read + parse of all 64 feeds + listing (goal < 1.000 s)\n", best);
  std::printf("  reference %.3f s expat reading the same 64 documents\n", ref);
  std::printf("  peak RSS  %ld KiB\n", ru.ru_maxrss);
  // Status 2 means the goal was missed, distinct from 1 for a failed load, registration or
  // listing.
  return best < 1.0 ? 0 : 2;
}
