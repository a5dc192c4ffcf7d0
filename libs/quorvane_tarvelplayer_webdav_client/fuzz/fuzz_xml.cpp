// The XML reader and the multistatus reader on arbitrary bytes, with expat as
// the oracle: on DOCTYPE-free UTF-8 input that expat accepts within our
// limits, both readers must give the same elements and text (CR/LF runs
// folded to one LF, white-space-only runs dropped).
#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tpwd_internal.h"

namespace {

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string local(const char* name) {
  const char* c = strrchr(name, ':');
  return c ? c + 1 : name;
}

// Token list: "<name", ">name" and "text" entries; text runs normalised and merged.
struct Tokens {
  std::vector<std::string> t;
  std::string run;
  void text(const char* s, size_t n) { run.append(s, n); }
  void flush() {
    std::string norm;
    bool blank = true;
    for (size_t i = 0; i < run.size(); i++) {
      char c = run[i];
      if (c == '\r' || c == '\n') {
        if (norm.empty() || norm.back() != '\n') norm += '\n';
        while (i + 1 < run.size() && (run[i + 1] == '\r' || run[i + 1] == '\n')) i++;
        continue;
      }
      if (!ws(c)) blank = false;
      norm += c;
    }
    run.clear();
    if (blank) return;
    if (!t.empty() && t.back()[0] == '"') t.back() += norm;
    else t.push_back("\"" + norm);
  }
  void start(const std::string& n) {
    flush();
    t.push_back("<" + n);
  }
  void end(const std::string& n) {
    flush();
    t.push_back(">" + n);
  }
};

struct Oracle {
  Tokens tok;
  int depth = 0, max_depth = 0;
  size_t max_name = 0;
};

void x_start(void* u, const XML_Char* name, const XML_Char** atts) {
  Oracle* o = static_cast<Oracle*>(u);
  o->max_name = std::max(o->max_name, strlen(name));
  for (int i = 0; atts[i]; i += 2) o->max_name = std::max(o->max_name, strlen(atts[i]));
  o->max_depth = std::max(o->max_depth, ++o->depth);
  o->tok.start(local(name));
}
void x_end(void* u, const XML_Char* name) {
  Oracle* o = static_cast<Oracle*>(u);
  o->depth--;
  o->tok.end(local(name));
}
void x_text(void* u, const XML_Char* s, int len) { static_cast<Oracle*>(u)->tok.text(s, size_t(len)); }
void x_boundary(void* u) { static_cast<Oracle*>(u)->tok.flush(); }
void x_pi(void* u, const XML_Char*, const XML_Char*) { x_boundary(u); }
void x_comment(void* u, const XML_Char*) { x_boundary(u); }

// Our reader's tokens; false when it failed (its message in err).
bool ours(const uint8_t* data, size_t size, Tokens* tok, std::string* err) {
  tpwd_xml x;
  bool ok = true;
  if (tpwd_xml_init(&x, data, size) == TPWD_XML_ERROR) {
    *err = x.error;
    tpwd_xml_free(&x);
    return false;
  }
  for (;;) {
    int ev = tpwd_xml_next(&x);
    if (ev == TPWD_XML_START) tok->start(std::string(x.name, x.name_len));
    else if (ev == TPWD_XML_END) tok->end(std::string(x.name, x.name_len));
    else if (ev == TPWD_XML_TEXT) {
      tok->text(x.text.data, size_t(x.text.len));
      tok->flush();
    } else if (ev == TPWD_XML_EOF) break;
    else {
      *err = x.error;
      ok = false;
      break;
    }
  }
  tok->flush();
  tpwd_xml_free(&x);
  return ok;
}

// True when the document declares an encoding other than UTF-8 (our reader
// would transcode where expat, forced to UTF-8, would not).
bool other_encoding(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
  size_t d = s.find("?>");
  std::string decl = s.substr(0, d);
  size_t e = decl.find("encoding");
  if (e == std::string::npos) return false;
  for (const char* u : {"\"utf-8\"", "'utf-8'", "\"UTF-8\"", "'UTF-8'"})
    if (decl.find(u, e) != std::string::npos) return false;
  return true;
}

// A reference longer than our 16-byte bound.
bool long_reference(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (data[i] != '&') continue;
    size_t j = i + 1;
    while (j < size && j < i + 16 && data[j] != ';') j++;
    if (j >= size || data[j] != ';') return true;
  }
  return false;
}

// The multistatus reading of data in one piece, as text.
std::string dav_text(int rc, const char* err, const tpwd_items& items, const tpwd_warnings* w) {
  std::string o = std::to_string(rc) + err + "\n";
  for (uint64_t i = 0; i < items.count; i++) {
    const tpwd_item& it = items.v[i];
    for (int64_t off : {it.raw_href, it.content_type, it.etag, it.displayname}) o += tpwd_items_get(&items, off), o += '|';
    o += std::to_string(it.content_length) + "|" + std::to_string(it.last_modified) + "|" +
         std::to_string(it.creation_date) + "|" + char('0' + it.collection) + char('0' + it.hidden) +
         char('0' + it.signal) + "\n";
  }
  o += std::to_string(w->total);
  for (uint32_t i = 0; i < w->kept; i++) o += w->text[i], o += '\n';
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    tpwd_items items;
    tpwd_warnings* w = new tpwd_warnings();
    char err[200];
    int rc = tpwd_dav_parse(data, size, &items, w, err, sizeof err);
    for (uint64_t i = 0; i < items.count; i++) {
      const tpwd_item& it = items.v[i];
      if (!*tpwd_items_get(&items, it.raw_href)) abort();  // every item has an href
      if (it.collection > 1 || it.signal > 3) abort();
    }
    // Fed in pieces while it "arrives", each time from a copy that has moved, it reads the same.
    std::string whole = dav_text(rc, err, items, w);
    tpwd_items fed;
    tpwd_warnings* fw = new tpwd_warnings();
    tpwd_dav_stream* st = tpwd_dav_begin(&fed, fw);
    size_t step = size ? 1 + data[0] % 97 : 1;
    for (size_t have = step; have < size; have += step) {
      std::string moved(reinterpret_cast<const char*>(data), have);
      tpwd_dav_feed(st, moved.data(), have, 0, err, sizeof err);
    }
    char ferr[200];
    int frc = tpwd_dav_feed(st, data, size, 1, ferr, sizeof ferr);
    tpwd_dav_end(st);
    if (dav_text(frc, ferr, fed, fw) != whole) {
      fprintf(stderr, "fed in pieces of %zu: %s\n---\n%s\n", step, dav_text(frc, ferr, fed, fw).c_str(), whole.c_str());
      abort();
    }
    tpwd_items_free(&fed);
    delete fw;
    tpwd_items_free(&items);
    delete w;
  }

  Tokens mine;
  std::string err;
  bool ok = ours(data, size, &mine, &err);
  if (size > (1u << 20) || other_encoding(data, size) || long_reference(data, size)) return 0;
  if (!ok && err.find("XXE guard") != std::string::npos) return 0;  // a DTD: refused by design

  XML_Parser p = XML_ParserCreate("UTF-8");
  Oracle o;
  XML_SetUserData(p, &o);
  XML_SetElementHandler(p, x_start, x_end);
  XML_SetCharacterDataHandler(p, x_text);
  XML_SetCdataSectionHandler(p, x_boundary, x_boundary);
  XML_SetProcessingInstructionHandler(p, x_pi);
  XML_SetCommentHandler(p, x_comment);
  bool accepted = XML_Parse(p, reinterpret_cast<const char*>(data), int(size), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!accepted || o.max_depth > TPWD_XML_MAX_DEPTH || o.max_name > TPWD_XML_MAX_NAME) return 0;
  o.tok.flush();
  if (!ok) {
    fprintf(stderr, "expat accepts, ours refuses: %s\n", err.c_str());
    abort();
  }
  if (mine.t != o.tok.t) {
    fprintf(stderr, "readers differ (%zu vs %zu tokens)\n", mine.t.size(), o.tok.t.size());
    for (size_t i = 0; i < std::max(mine.t.size(), o.tok.t.size()); i++)
      fprintf(stderr, "  %-30s | %s\n", i < mine.t.size() ? mine.t[i].c_str() : "-",
              i < o.tok.t.size() ? o.tok.t[i].c_str() : "-");
    abort();
  }
  return 0;
}
