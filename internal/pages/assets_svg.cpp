// The SVG rewrite: reads the upload strictly with libxml2's text reader (no network, no
// DTD loading, no entity expansion) and writes a new document token by token with only
// the allowed elements and attributes, escaping everything itself.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "internal/core/gofmt.hpp"
#include "internal/pages/asset_text.hpp"
#include "internal/pages/assets.hpp"

namespace kel::pages {

namespace {

// Entries must be lower-case, because element names are lowered before the lookup:
// "linearGradient" is found as "lineargradient". The output keeps the spelling of the upload.
constexpr std::array<std::string_view, 22> kElements = {
    "svg",    "g",        "defs",    "path", "rect",   "circle",         "ellipse",
    "line",   "polyline", "polygon", "text", "tspan",  "lineargradient", "radialgradient",
    "stop",   "clippath", "mask",    "use",  "symbol", "title",          "desc",
    "pattern"};

// Serves two lookups: attribute names in keptAttributes and CSS property names in cleanStyle. A
// name added here is therefore allowed in both places unless cleanStyle excludes it. Entries must
// be lower-case.
constexpr std::array<std::string_view, 58> kAttributes = {"id",
                                                          "class",
                                                          "width",
                                                          "height",
                                                          "viewbox",
                                                          "preserveaspectratio",
                                                          "x",
                                                          "y",
                                                          "x1",
                                                          "y1",
                                                          "x2",
                                                          "y2",
                                                          "cx",
                                                          "cy",
                                                          "r",
                                                          "rx",
                                                          "ry",
                                                          "d",
                                                          "points",
                                                          "fill",
                                                          "fill-opacity",
                                                          "fill-rule",
                                                          "stroke",
                                                          "stroke-width",
                                                          "stroke-opacity",
                                                          "stroke-linecap",
                                                          "stroke-linejoin",
                                                          "stroke-dasharray",
                                                          "stroke-dashoffset",
                                                          "stroke-miterlimit",
                                                          "opacity",
                                                          "transform",
                                                          "offset",
                                                          "stop-color",
                                                          "stop-opacity",
                                                          "gradientunits",
                                                          "gradienttransform",
                                                          "spreadmethod",
                                                          "fx",
                                                          "fy",
                                                          "clip-path",
                                                          "clip-rule",
                                                          "mask",
                                                          "font-size",
                                                          "font-family",
                                                          "font-weight",
                                                          "text-anchor",
                                                          "dominant-baseline",
                                                          "dx",
                                                          "dy",
                                                          "href",
                                                          "version",
                                                          "xmlns",
                                                          "patternunits",
                                                          "patterncontentunits",
                                                          "visibility",
                                                          "display",
                                                          "style"};

constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXMLNSNamespace = "http://www.w3.org/2000/xmlns/";

using detail::lower;
using detail::lowerASCII;

using detail::isSpace;
using detail::trimSpace;

template <size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether low (lower-cased) holds word, optional white space, then tail.
bool holdsWordThen(std::string_view low, std::string_view word, char tail) {
  // The search goes on after a hit with the wrong tail: in "data-x data :" the first "data" is
  // followed by '-', the second by a blank and ':', so the result is true.
  for (size_t at = low.find(word); at != std::string_view::npos; at = low.find(word, at + 1)) {
    size_t i = at + word.size();
    while (i < low.size() && isSpace(low[i])) ++i;
    if (i < low.size() && low[i] == tail) return true;
  }
  return false;
}

// Test 2: script schemes and old CSS script hooks.
bool scriptFree(std::string_view value) {
  // Lowering first catches mixed spellings such as "JavaScript". The first three words are refused
  // wherever they occur, the others only with their tail, so a font called "Data Sans" still
  // passes.
  std::string low = lower(value);
  if (low.find("javascript") != std::string::npos) return false;
  if (low.find("vbscript") != std::string::npos) return false;
  if (low.find("@import") != std::string::npos) return false;
  if (holdsWordThen(low, "data", ':')) return false;
  if (holdsWordThen(low, "expression", '(')) return false;
  if (holdsWordThen(low, "behavior", ':')) return false;
  return true;
}

// Test 3: url( only into the same document.
bool localURLsOnly(std::string_view value) {
  std::string low = lower(value);
  // Every url( is checked, not just the first. After it, blanks, one opening quote and more blanks
  // are skipped: "url( '#grad')" arrives at '#' and passes, "url(http:" arrives at 'h' and is
  // refused.
  for (size_t at = low.find("url("); at != std::string::npos; at = low.find("url(", at + 1)) {
    size_t i = at + 4;
    while (i < low.size() && isSpace(low[i])) ++i;
    if (i < low.size() && (low[i] == '\'' || low[i] == '"')) ++i;
    while (i < low.size() && isSpace(low[i])) ++i;
    // Nothing follows this url(, so it names no target and there is no character to test.
    if (i >= low.size()) continue;
    char c = low[i];
    if (c != '#' && c != '\'' && c != '"' && !isSpace(c) && c != ')') return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view p) {
  // The size test must come first; for a shorter s the unsigned subtraction would wrap.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A declaration value of style: no CSS escapes, comments, at-rules, markup, and no
// function other than rgb(, rgba( and url(#name).
bool safeStyleValue(std::string_view value) {
  // A CSS escape can spell a letter by its code, so a function name could be written in a form the
  // plain text searches below do not find. Any backslash therefore refuses the value.
  if (value.find('\\') != std::string_view::npos) return false;
  if (value.find("/*") != std::string_view::npos) return false;
  if (value.find('@') != std::string_view::npos) return false;
  if (value.find('<') != std::string_view::npos) return false;
  std::string low = lower(value);
  // Each '(' is judged by the text right before it: "rgb(1,2,3)" passes, "calc(1px)" does not.
  // Transform functions are refused here too, while the separate transform attribute does not go
  // through this function.
  for (size_t at = low.find('('); at != std::string::npos; at = low.find('(', at + 1)) {
    std::string_view before = std::string_view(low).substr(0, at);
    if (endsWith(before, "rgb") || endsWith(before, "rgba")) continue;
    if (endsWith(before, "url")) {
      size_t i = at + 1;
      while (i < low.size() && isSpace(low[i])) ++i;
      // Stricter than localURLsOnly: the '#' must follow without a quote, so url(#a) stays and
      // url('#a') refuses the declaration.
      if (i < low.size() && low[i] == '#') continue;
    }
    return false;
  }
  return scriptFree(value) && localURLsOnly(value);
}

// Expects text whose references the reader has already resolved, and works one character at a
// time, so an ampersand it writes is not escaped again. With attr set, the result fits between
// double quotes.
void escapeInto(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attr) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\t':
        // A raw tab or newline in an attribute becomes a space when XML is parsed again; a
        // character reference survives. In element text both stay as they are.
        if (attr) {
          out += "&#9;";
        } else {
          out += c;
        }
        break;
      case '\n':
        if (attr) {
          out += "&#10;";
        } else {
          out += c;
        }
        break;
      case '\r':
        // Escaped in text as well, since an XML parser turns a raw carriage return into a newline.
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

std::string_view sv(const xmlChar* s) {
  // A null from libxml2 becomes an empty view. The view borrows the library's memory, so callers
  // copy whatever must outlast the reader's next move.
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Handed to onError through a void pointer; it has to live as long as the reader may report. An
// empty firstError means that nothing fatal was seen.
struct readState {
  std::string firstError;
};

void onError(void* arg, xmlErrorPtr err) {
  auto* st = static_cast<readState*>(arg);
  // The first report is kept because later ones are often mere consequences of it.
  if (!err || !st->firstError.empty()) return;
  // A reference to an undeclared entity is only a warning to libxml2; here it is fatal.
  bool entity = err->code == XML_WAR_UNDECLARED_ENTITY || err->code == XML_ERR_UNDECLARED_ENTITY;
  if (err->level < XML_ERR_ERROR && !entity) return;
  std::string msg = err->message ? err->message : "unknown error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (char& c : msg)
    if (c == '\n') c = ' ';
  st->firstError = err->line > 0 ? "line " + std::to_string(err->line) + ": " + msg : msg;
}

// The document being read. Not xmlTextReaderCurrentDoc: that hands the document to the
// caller, and the reader would no longer free it.
xmlDocPtr currentDoc(xmlTextReaderPtr r) {
  // There is no current node before the first read; the null returned then counts as "no entities"
  // in declaresEntities.
  xmlNodePtr n = xmlTextReaderCurrentNode(r);
  return n ? n->doc : nullptr;
}

bool declaresEntities(xmlDocPtr doc) {
  if (!doc) return false;
  // Covers the internal and external subsets, and in each both general and parameter entities.
  for (xmlDtdPtr dtd : {doc->intSubset, doc->extSubset})
    if (dtd && (dtd->entities || dtd->pentities)) return true;
  return false;
}

// The attributes of the element the reader is on that pass every test.
std::vector<svgAttr> keptAttributes(xmlTextReaderPtr r) {
  std::vector<svgAttr> out;
  // Walks the attributes with the reader's own cursor, so until the move back at the end the
  // reader stands on an attribute and not on the element.
  if (xmlTextReaderMoveToFirstAttribute(r) != 1) return out;
  do {
    std::string local(sv(xmlTextReaderConstLocalName(r)));
    std::string_view ns = sv(xmlTextReaderConstNamespaceUri(r));
    std::string value(sv(xmlTextReaderConstValue(r)));
    std::string low = lower(local);
    // continue in a do-while goes to the loop condition, which moves to the next attribute. No
    // name in the list begins with "on", so the prefix test matters only if the list grows to
    // include one.
    if (low.rfind("on", 0) == 0 || !inList(kAttributes, low)) continue;
    // A listed local name is not enough: "width" under some editor's own namespace is dropped. The
    // XLink form of href passes and is written as plain href, because only the local name is kept.
    if (!ns.empty() && ns != kXLinkNamespace && ns != kXMLNSNamespace) continue;
    // Only references into the same document stay: "#shape" passes, "other.svg#shape" is dropped.
    if (low == "href" && trimSpace(value).substr(0, 1) != "#") continue;
    if (low == "style") {
      // Style is filtered by declaration, so one refused declaration does not cost the whole
      // attribute; other attributes are kept or dropped whole.
      value = cleanStyle(value);
      if (value.empty()) continue;
    } else if (!scriptFree(value) || !localURLsOnly(value)) {
      continue;
    }
    // The original spelling is stored, not the lowered one, because SVG names are case-sensitive:
    // viewBox must not become viewbox.
    out.push_back({std::move(local), std::move(value)});
  } while (xmlTextReaderMoveToNextAttribute(r) == 1);
  xmlTextReaderMoveToElement(r);
  return out;
}

}  // namespace

std::string cleanStyle(std::string_view style) {
  std::string out;
  size_t at = 0;
  // Takes one declaration per turn. "fill:red; color:blue; stroke : #000;" gives
  // "fill:red;stroke:#000": color is not in the list, and the empty piece after the last semicolon
  // has no colon.
  while (at <= style.size()) {
    size_t semi = style.find(';', at);
    if (semi == std::string_view::npos) semi = style.size();
    std::string_view decl = style.substr(at, semi - at);
    at = semi + 1;
    size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trimSpace(decl.substr(0, colon)));
    std::string_view value = trimSpace(decl.substr(colon + 1));
    // These four are in the shared list as attributes but are not CSS properties, so they are
    // excluded here.
    if (!inList(kAttributes, name) || name == "href" || name == "id" || name == "class" ||
        name == "style")
      continue;
    if (!safeStyleValue(value)) continue;
    if (!out.empty()) out += ';';
    out += name;
    out += ':';
    // The value keeps its letter case, since ids in url(#Name) are case-sensitive; only the
    // property name is lowered.
    out += value;
  }
  return out;
}

std::vector<svgAttr> dedupAttrs(std::vector<svgAttr> attrs) {
  std::vector<svgAttr> out;
  // Holds lowered names, so "viewBox" and "viewbox" count as the same; insert reports true only
  // for the first, and the order of the kept attributes does not change.
  std::set<std::string> seen;
  for (svgAttr& a : attrs)
    if (seen.insert(lower(a.name)).second) out.push_back(std::move(a));
  return out;
}

Result<std::string> SanitizeSVG(std::string_view bytes) {
  // The library's own start-up is not safe to race; run it once before any read.
  static const bool kInit = (xmlInitParser(), true);
  (void)kInit;
  // The reader takes its length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return kel::Err::New("the file is too large");
  // UTF-16 and UTF-32 texts start with a byte-order mark or hold zero bytes.
  if (bytes.find('\0') != std::string_view::npos || bytes.substr(0, 2) == "\xFE\xFF" ||
      bytes.substr(0, 2) == "\xFF\xFE")
    return kel::Err::New("only UTF-8 text is read");
  // The reader lets some malformed sequences through inside CDATA; what it wrote out
  // would then be refused by every reader, this one too.
  if (!core::ValidUTF8(bytes)) return kel::Err::New("only UTF-8 text is read");
  // Strict: no recovery, no network, entities never substituted, no DTD loaded.
  const int options = XML_PARSE_NONET;
  // The unique_ptr frees the reader on each of the early returns in the loop.
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options),
      &xmlFreeTextReader);
  if (!reader) return kel::Err::New("the XML reader could not be made");
  readState st;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &onError, &st);
  xmlTextReaderPtr r = reader.get();

  std::string out;
  // Number of open elements inside a dropped subtree, its root included. For a script element
  // holding an i element it goes 1, 2, back to 1 and then 0; output resumes only at 0.
  int dropping = 0;
  bool wroteSVG = false;
  bool checkedDecl = false;
  int rc = 0;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    // An undeclared entity is recorded by onError even where the read itself succeeds, so the
    // return code alone would miss it.
    if (!st.firstError.empty()) break;
    // Version and encoding are asked for once, after the first successful read has parsed the
    // start of the document. Empty values mean that nothing was declared, which is accepted.
    if (!checkedDecl) {
      checkedDecl = true;
      std::string_view version = sv(xmlTextReaderConstXmlVersion(r));
      std::string enc = lower(sv(xmlTextReaderConstEncoding(r)));
      if (!version.empty() && version != "1.0") return kel::Err::New("only XML 1.0 is read");
      if (!enc.empty() && enc != "utf-8" && enc != "utf8")
        return kel::Err::New("only UTF-8 text is read");
    }
    int type = xmlTextReaderNodeType(r);
    switch (type) {
      case XML_READER_TYPE_DOCUMENT_TYPE:
        // A DOCTYPE without entity declarations is accepted, but it is not copied to the output.
        if (declaresEntities(currentDoc(r))) return kel::Err::New("the document declares entities");
        break;
      case XML_READER_TYPE_ENTITY_REFERENCE:
        // The predefined XML entities arrive as ordinary text, so a node of this type is a named
        // one such as nbsp, which plain XML does not define.
        return kel::Err::Newf("the entity {} is not defined", sv(xmlTextReaderConstName(r)));
      case XML_READER_TYPE_ELEMENT: {
        if (declaresEntities(currentDoc(r))) return kel::Err::New("the document declares entities");
        const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
        std::string local(sv(xmlTextReaderConstLocalName(r)));
        std::string low = lower(local);
        // A listed element inside a dropped one is dropped as well. An empty element has no end
        // event, so counting it would leave dropping above 0 and swallow the rest of the document.
        if (dropping > 0 || !inList(kElements, low)) {
          if (!empty) ++dropping;
          break;
        }
        std::vector<svgAttr> attrs = keptAttributes(r);
        if (low == "svg") {
          // Appended last and then deduplicated, so it takes effect only when the element has no
          // xmlns of its own. Prefixes are not written, so the names need a default namespace.
          attrs.push_back({"xmlns", std::string(kSVGNamespace)});
          attrs = dedupAttrs(std::move(attrs));
          wroteSVG = true;
        }
        out += '<';
        out += local;
        for (const svgAttr& a : attrs) {
          out += ' ';
          out += a.name;
          out += "=\"";
          escapeInto(out, a.value, true);
          out += '"';
        }
        out += empty ? "/>" : ">";
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        // Everything opened since the dropped root was counted, so above 0 this end tag belongs to
        // a dropped element; at 0 its start tag was written.
        if (dropping > 0) {
          --dropping;
        } else {
          out += "</";
          out += sv(xmlTextReaderConstLocalName(r));
          out += '>';
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        // Text inside a dropped element goes with it. CDATA is written as ordinary escaped text,
        // so its markup characters stay characters.
        if (dropping == 0) escapeInto(out, sv(xmlTextReaderConstValue(r)), false);
        break;
      default:  // comments, processing instructions, declarations: not written
        break;
    }
  }
  // Must precede the rc test: leaving the loop through break keeps rc at 1, and the recorded
  // reason says more than the general message. Nothing written so far is returned on failure.
  if (!st.firstError.empty()) return kel::Err::New(st.firstError);
  if (rc < 0) return kel::Err::New("the file is not well-formed XML");
  // Reached when "<svg" occurred only in a comment or inside a dropped element, for example.
  if (!wroteSVG) return kel::Err::New("no <svg> element");
  return out;
}

}  // namespace kel::pages
