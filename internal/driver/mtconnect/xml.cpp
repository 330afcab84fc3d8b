// The agent's documents read as one pass over libxml2's token reader: network access,
// DTD loading and entity expansion off, and a document type declaration refused.
#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "internal/core/gofmt.hpp"
#include "internal/driver/mtconnect/mtconnect.hpp"

namespace kel::driver::mtconnect {
namespace {

std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

struct readState {
  std::string firstError;
};

void onError(void* arg, xmlErrorPtr err) {
  auto* st = static_cast<readState*>(arg);
  if (!err || !st->firstError.empty() || err->level < XML_ERR_ERROR) return;
  std::string msg = err->message ? err->message : "unknown error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (char& c : msg)
    if (c == '\n') c = ' ';
  st->firstError = err->line > 0 ? "line " + std::to_string(err->line) + ": " + msg : msg;
}

// Walks the tokens of body; visit gets each node and returns an error to stop.
template <class Visit>
Err walk(std::string_view body, Visit&& visit) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  if (body.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return Err::New("the document is too large");
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(
          body.data(), static_cast<int>(body.size()), nullptr, nullptr,
          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT),
      &xmlFreeTextReader);
  if (!reader) return Err::New("the XML reader could not be made");
  readState st;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &onError, &st);
  int rc;
  while ((rc = xmlTextReaderRead(reader.get())) == 1) {
    if (!st.firstError.empty()) break;
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE)
      return Err::New("a document type declaration is not accepted");
    if (Err e = visit(reader.get(), type)) return e;
  }
  if (!st.firstError.empty()) return Err::New(st.firstError);
  if (rc < 0) return Err::New("the XML could not be parsed");
  return {};
}

// The value of the last attribute of that local name; empty when none.
std::string lastAttribute(xmlTextReaderPtr r, std::string_view local) {
  std::string v;
  if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
    do {
      if (sv(xmlTextReaderConstLocalName(r)) == local)
        v = std::string(sv(xmlTextReaderConstValue(r)));
    } while (xmlTextReaderMoveToNextAttribute(r) == 1);
    xmlTextReaderMoveToElement(r);
  }
  return v;
}

// lastAttribute read off the element itself when it declares no namespace and each
// attribute of that name is plain text, as nearly every element of a document is;
// otherwise through the reader's attribute walk, the same result.
std::string lastAttributeFast(xmlTextReaderPtr r, const char* local) {
  const xmlNode* n = xmlTextReaderCurrentNode(r);
  if (!n || n->type != XML_ELEMENT_NODE || n->nsDef) return lastAttribute(r, local);
  const xmlAttr* found = nullptr;
  for (const xmlAttr* a = n->properties; a; a = a->next)
    if (a->name && std::strcmp(reinterpret_cast<const char*>(a->name), local) == 0) found = a;
  if (!found) return {};
  const xmlNode* t = found->children;
  if (!t || t->type != XML_TEXT_NODE || t->next) return lastAttribute(r, local);
  return std::string(sv(t->content));
}

bool conditionName(std::string_view n) {
  return n == "Fault" || n == "Normal" || n == "Warning" || n == "Unavailable";
}

bool asciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of spaces go eight bytes at a time: padding of hundreds of them is common.
constexpr uint64_t kSpaces = 0x2020202020202020ULL;

size_t leadingBlanks(std::string_view s) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), w == kSpaces);) i += 8;
  while (i < s.size() && asciiBlank(s[i])) ++i;
  return i;
}

// The spaces at the end of s.
size_t spaceRun(std::string_view s) {
  size_t e = s.size();
  for (uint64_t w; e >= 8 && (std::memcpy(&w, s.data() + e - 8, 8), w == kSpaces);) e -= 8;
  while (e > 0 && s[e - 1] == ' ') --e;
  return s.size() - e;
}

size_t trailingBlanks(std::string_view s) {
  size_t e = s.size();
  for (uint64_t w; e >= 8 && (std::memcpy(&w, s.data() + e - 8, 8), w == kSpaces);) e -= 8;
  while (e > 0 && asciiBlank(s[e - 1])) --e;
  return s.size() - e;
}

}  // namespace

namespace {

// Ids come from the agent: the hash is keyed with a secret of the process, so that a
// document cannot be made of ids that all fall on the same slots.
uint64_t hashKey() {
  try {
    std::random_device rd;
    return uint64_t{rd()} << 32 ^ rd();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

uint32_t hashOf(std::string_view id) {
  static const uint64_t key = hashKey();
  constexpr uint64_t kMul1 = 0xFF51AFD7ED558CCDULL, kMul2 = 0xC4CEB9FE1A85EC53ULL;
  uint64_t h = key ^ (id.size() * 0x9E3779B97F4A7C15ULL);
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    h = (h ^ w) * kMul1;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, id.data() + i, id.size() - i);
  h = (h ^ w) * kMul2;
  h ^= h >> 33;
  h *= kMul1;
  h ^= h >> 33;
  h *= kMul2;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}
// A slot: the id's hash above, the value's position + 1 below (0: free).
uint32_t slotHash(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
uint32_t slotItem(uint64_t slot) { return static_cast<uint32_t>(slot); }

}  // namespace

void valueMap::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = slotHash(slot) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void valueMap::set(std::string id, std::string value) {
  if ((items_.size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  const uint32_t h = hashOf(id);
  size_t i = h & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if (slotHash(slots_[i]) != h) continue;
    auto& item = items_[slotItem(slots_[i]) - 1];
    if (item.first == id) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(id), std::move(value));
  slots_[i] = uint64_t{h} << 32 | static_cast<uint32_t>(items_.size());
}

void valueMap::prefetch(std::string_view id) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hashOf(id) & (slots_.size() - 1)]);
}

const std::string* valueMap::find(std::string_view id) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const uint32_t h = hashOf(id);
  for (size_t i = h & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if (slotHash(slots_[i]) != h) continue;
    const auto& item = items_[slotItem(slots_[i]) - 1];
    if (item.first == id) return &item.second;
  }
  return nullptr;
}

Result<valueMap> ParseCurrent(std::string_view body) {
  valueMap out;
  bool first = true;
  bool collecting = false;
  std::string id, element, text;
  // ASCII blanks at the end of the text so far: agents pad values, and padding is rarely
  // followed by more text, so it joins the text only when some does. A run of spaces at
  // its end is only counted.
  std::string blanks;
  size_t spaces = 0;
  auto holdBlanks = [&](std::string_view ws) {
    const size_t run = spaceRun(ws);
    if (run < ws.size()) {
      blanks.append(spaces, ' ');
      blanks.append(ws.substr(0, ws.size() - run));
      spaces = 0;
    }
    spaces += run;
  };
  // Text is kept without the blanks at its ends as it arrives, so the final trim, which
  // knows every Unicode blank, has little left to look at.
  auto addText = [&](std::string_view c) {
    size_t b = 0, e = c.size();
    if (text.empty()) b = leadingBlanks(c);
    const size_t t = e - trailingBlanks(c.substr(b));
    if (t == b) {
      if (!text.empty()) holdBlanks(c.substr(b));
      return;
    }
    text.append(blanks);
    text.append(spaces, ' ');
    blanks.clear();
    spaces = 0;
    text.append(c.substr(b, t - b));
    holdBlanks(c.substr(t));
  };
  auto finish = [&] {
    out.set(std::move(id), conditionName(element) ? element : std::string(core::TrimSpace(text)));
    collecting = false;
  };
  Err e = walk(body, [&](xmlTextReaderPtr r, int type) -> Err {
    if (type == XML_READER_TYPE_ELEMENT) {
      std::string_view local = sv(xmlTextReaderConstLocalName(r));
      if (first) {
        first = false;
        if (local == "MTConnectError") return Err::New("the agent answered with an error document");
        if (local != "MTConnectStreams")
          return Err::Newf("this is not an MTConnect agent ({})", local);
      }
      if (!collecting) {
        std::string di = lastAttributeFast(r, "dataItemId");
        if (!di.empty()) {
          collecting = true;
          id = std::move(di);
          out.prefetch(id);
          element.assign(local);
          text.clear();
          blanks.clear();
          spaces = 0;
          if (xmlTextReaderIsEmptyElement(r) == 1) finish();
        }
      }
    } else if (collecting && (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                              type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                              type == XML_READER_TYPE_WHITESPACE)) {
      addText(sv(xmlTextReaderConstValue(r)));
    } else if (collecting && type == XML_READER_TYPE_END_ELEMENT &&
               sv(xmlTextReaderConstLocalName(r)) == element) {
      finish();
    }
    return {};
  });
  if (e) {
    if (e.Text().starts_with("the agent answered") || e.Text().starts_with("this is not")) return e;
    return Err::Wrap(e, "the agent's document could not be read");
  }
  if (first) return Err::New("this is not an MTConnect agent");
  return out;
}

Result<std::vector<BrowseNode>> ParseProbe(std::string_view body) {
  std::vector<BrowseNode> out;
  Err e = walk(body, [&](xmlTextReaderPtr r, int kind) -> Err {
    if (kind != XML_READER_TYPE_ELEMENT || sv(xmlTextReaderConstLocalName(r)) != "DataItem")
      return {};
    std::string id = lastAttribute(r, "id");
    if (id.empty()) return {};
    std::string name = lastAttribute(r, "name");
    std::string type = lastAttribute(r, "type");
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    BrowseNode n;
    n.Address = id;
    n.Name = fmt::format("{} ({})", name.empty() ? id : name, type);
    n.DataType = lastAttribute(r, "category") == "SAMPLE" ? "FLOAT64" : "STRING";
    out.push_back(std::move(n));
    return {};
  });
  if (e) return e;
  std::sort(out.begin(), out.end(),
            [](const BrowseNode& a, const BrowseNode& b) { return a.Address < b.Address; });
  return out;
}

}  // namespace kel::driver::mtconnect
