// The agent's documents read as one pass over libxml2's token reader: network access,
// DTD loading and entity expansion off, and a document type declaration refused.
#include <libxml/xmlreader.h>

#include <algorithm>
#include <limits>
#include <mutex>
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
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeTextReader);
  if (!reader) return Err::New("the XML reader could not be made");
  readState st;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &onError, &st);
  int rc;
  while ((rc = xmlTextReaderRead(reader.get())) == 1) {
    if (!st.firstError.empty()) break;
    if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_DOCUMENT_TYPE)
      return Err::New("a document type declaration is not accepted");
    if (Err e = visit(reader.get())) return e;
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

bool conditionName(std::string_view n) {
  return n == "Fault" || n == "Normal" || n == "Warning" || n == "Unavailable";
}

}  // namespace

Result<std::map<std::string, std::string>> ParseCurrent(std::string_view body) {
  std::map<std::string, std::string> out;
  bool first = true;
  bool collecting = false;
  std::string id, element, text;
  // Blanks after the text so far, as runs of one character (padding is long and rarely
  // followed by more text, so it is not copied).
  std::vector<std::pair<char, size_t>> blanks;
  auto ascii = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Text is kept without the blanks at its ends as it arrives (agents pad values), so
  // the final trim, which knows every Unicode blank, has little left to look at.
  auto addText = [&](std::string_view c) {
    size_t b = 0, e = c.size();
    if (text.empty())
      while (b < e && ascii(c[b])) ++b;
    size_t t = e;
    while (t > b && ascii(c[t - 1])) --t;
    auto keep = [&](std::string_view ws) {
      for (char ch : ws) {
        if (!blanks.empty() && blanks.back().first == ch)
          ++blanks.back().second;
        else
          blanks.emplace_back(ch, 1);
      }
    };
    if (t == b) {
      if (!text.empty()) keep(c.substr(b));
      return;
    }
    for (auto [ch, n] : blanks) text.append(n, ch);
    blanks.clear();
    text.append(c.substr(b, t - b));
    keep(c.substr(t));
  };
  auto finish = [&] {
    out[std::move(id)] = conditionName(element) ? element : std::string(core::TrimSpace(text));
    collecting = false;
  };
  Err e = walk(body, [&](xmlTextReaderPtr r) -> Err {
    const int type = xmlTextReaderNodeType(r);
    if (type == XML_READER_TYPE_ELEMENT) {
      std::string_view local = sv(xmlTextReaderConstLocalName(r));
      if (first) {
        first = false;
        if (local == "MTConnectError") return Err::New("the agent answered with an error document");
        if (local != "MTConnectStreams")
          return Err::Newf("this is not an MTConnect agent ({})", local);
      }
      if (!collecting) {
        std::string di = lastAttribute(r, "dataItemId");
        if (!di.empty()) {
          collecting = true;
          id = std::move(di);
          element.assign(local);
          text.clear();
          blanks.clear();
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
  Err e = walk(body, [&](xmlTextReaderPtr r) -> Err {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT ||
        sv(xmlTextReaderConstLocalName(r)) != "DataItem")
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
