// libxml2 parsing by events (never a tree), with network access, DTD loading and entity
// substitution off.
#include "internal/tagimport/xmlread.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/tagimport/internal.hpp"

namespace kel::tagimport {

namespace {

// XML_PARSE_NOENT and XML_PARSE_DTDLOAD are absent on purpose of the rule above: without the
// first, undeclared references reach onReference instead of being expanded.
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
constexpr int kChunk = 64 << 10;

// One parse: the handler's callbacks reach the caller's function through it.
struct parseState {
  // Borrowed from the caller of run, which outlives the parse.
  const std::function<void(const xmlEvent&)>* on;
  // Later errors are often only consequences of the first, so the first one is kept for the
  // caller.
  std::string firstError;
  // A document without any element fails even when lenient.
  bool sawRoot = false;
  // Also fails a lenient parse, since text decoded wrongly cannot be stepped over like a missing
  // end tag.
  bool encodingFault = false;
};

// ctx is the parser context itself, because run passes no user data of its own when it creates the
// parser; _private then leads to the parseState.
parseState* stateOf(void* ctx) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  return static_cast<parseState*>(c->_private);
}

void onError(void* ctx, xmlErrorPtr e) {
  auto* s = stateOf(ctx);
  // Warnings are dropped here, so they never become firstError.
  if (s == nullptr || e == nullptr || e->level < XML_ERR_ERROR) return;
  if (e->code == XML_ERR_INVALID_CHAR || e->code == XML_ERR_INVALID_ENCODING ||
      e->code == XML_ERR_UNSUPPORTED_ENCODING)
    s->encodingFault = true;
  if (!s->firstError.empty()) return;
  std::string m = e->message ? e->message : "malformed XML";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  s->firstError = "line " + std::to_string(e->line) + ": " + m;
}

std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Names are matched without prefix or namespace, both for the element and in attr. The views and
// the attribute array belong to the parser and hold only during the callback, so a caller that
// wants to keep a value must copy it and must not keep ev.attr.
void onStart(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar*, int, const xmlChar**,
             int nAttrs, int, const xmlChar** attrs) {
  auto* s = stateOf(ctx);
  s->sawRoot = true;
  xmlEvent ev{.kind = xmlEvent::Start,
              .name = sv(local),
              .text = {},
              .attr = [attrs, nAttrs](std::string_view a) {
                // Five pointers per attribute: local name, prefix, URI, value, value end.
                for (int i = 0; i < nAttrs; ++i) {
                  // Attribute 2, for example, starts at pointer 10. The value is not
                  // null-terminated, so its length comes from the distance between the fourth and
                  // fifth pointers.
                  const xmlChar** at = attrs + 5 * i;
                  if (sv(at[0]) == a)
                    return std::string(reinterpret_cast<const char*>(at[3]),
                                       static_cast<size_t>(at[4] - at[3]));
                }
                // An absent attribute and one with an empty value look the same to the caller.
                return std::string();
              }};
  (*s->on)(ev);
}

// attr is an empty function here and in Text events; calling it would throw
// std::bad_function_call.
void onEnd(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar*) {
  (*stateOf(ctx)->on)(xmlEvent{.kind = xmlEvent::End, .name = sv(local), .text = {}, .attr = {}});
}

// ch is not null-terminated, hence len. One run of character data may arrive in several calls, so
// a caller has to append Text events until the next Start or End.
void onText(void* ctx, const xmlChar* ch, int len) {
  std::string_view t(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  (*stateOf(ctx)->on)(xmlEvent{.kind = xmlEvent::Text, .name = {}, .text = t, .attr = {}});
}

// An entity reference the parser did not decode is handed back as written.
void onReference(void* ctx, const xmlChar* name) {
  // A reference named foo becomes the text "&foo;". ref is local, so the view in the event ends
  // with this callback.
  std::string ref = "&" + std::string(sv(name)) + ";";
  (*stateOf(ctx)->on)(xmlEvent{.kind = xmlEvent::Text, .name = {}, .text = ref, .attr = {}});
}

// Only the predefined entities exist: no declared entity is ever looked up.
xmlEntityPtr onGetEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

xmlSAXHandler handler() {
  xmlSAXHandler h;
  // Callbacks left null are skipped by the parser; with no tree-building callbacks set, elements
  // and text are not stored anywhere.
  std::memset(&h, 0, sizeof h);
  // Without this mark libxml2 ignores the namespace-aware element callbacks and serror.
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = &onStart;
  h.endElementNs = &onEnd;
  h.characters = &onText;
  // Blank text and CDATA are delivered as ordinary Text, so callers need not tell them apart.
  h.ignorableWhitespace = &onText;
  h.cdataBlock = &onText;
  h.reference = &onReference;
  h.getEntity = &onGetEntity;
  h.serror = &onError;
  return h;
}

// Events are delivered while the data is still being read, so on may have run many times before an
// error comes back. A caller must treat what it collected as incomplete until run returns without
// one.
kel::Err run(const xmlPull& pull, bool lenient, const std::function<void(const xmlEvent&)>& on) {
  // The library's own start-up is not safe to race; run it once before any parse.
  static const bool kInit = (xmlInitParser(), true);
  (void)kInit;
  static const xmlSAXHandler kHandler = handler();
  xmlSAXHandler h = kHandler;
  parseState st{.on = &on, .firstError = {}};
  // An entity declaration makes the parser keep a document of its own for it, which
  // freeing the context leaves behind.
  const auto freeCtxt = [](xmlParserCtxt* c) {
    if (c->myDoc) xmlFreeDoc(c->myDoc);
    xmlFreeParserCtxt(c);
  };
  // st is declared before ctxt and so is destroyed after it. No encoding is given, which leaves
  // the parser to detect it from the data.
  std::unique_ptr<xmlParserCtxt, decltype(freeCtxt)> ctxt(
      xmlCreatePushParserCtxt(&h, nullptr, nullptr, 0, nullptr), freeCtxt);
  if (!ctxt) return kel::Err::New("the XML reader could not be made");
  // Must be set before the first chunk: the element and text callbacks use the state without a
  // null check.
  ctxt->_private = &st;
  xmlCtxtUseOptions(ctxt.get(), kOptions | (lenient ? XML_PARSE_RECOVER : 0));
  std::string buf(kChunk, '\0');
  for (;;) {
    int n = pull(buf.data(), kChunk);
    if (n < 0) return kel::Err::New("the data could not be read");
    // The return value is not needed, as faults arrive through onError and wellFormed. The
    // zero-length call with the last argument 1 tells the parser that the document is complete,
    // which brings out faults such as an unclosed root.
    xmlParseChunk(ctxt.get(), buf.data(), n, n == 0 ? 1 : 0);
    // XML_PARSER_EOF before the end of data means that the parser has given up, so no more is
    // pulled.
    if (n == 0 || ctxt->instate == XML_PARSER_EOF) break;
  }
  // Lenient reading forgives only a document that is not well formed; a missing root or an
  // encoding fault fails both modes.
  const bool bad = !st.sawRoot || st.encodingFault || (!lenient && !ctxt->wellFormed);
  if (bad)
    return kel::Err::New(st.firstError.empty() ? std::string("no root element") : st.firstError);
  return {};
}

}  // namespace

kel::Err xmlWalk(std::string_view doc, bool lenient,
                 const std::function<void(const xmlEvent&)>& on) {
  size_t at = 0;
  xmlPull pull = [&](char* buf, int n) -> int {
    // With 102400 bytes the pulls return 65536, then 36864, then 0, which run takes as the end.
    size_t k = std::min(doc.size() - at, static_cast<size_t>(n));
    std::memcpy(buf, doc.data() + at, k);
    at += k;
    return static_cast<int>(k);
  };
  return run(pull, lenient, on);
}

kel::Err xmlWalk(const xmlPull& pull, bool lenient,
                 const std::function<void(const xmlEvent&)>& on) {
  return run(pull, lenient, on);
}

namespace {

bool startsWith(std::string_view s, size_t i, std::string_view p) {
  // substr throws when i is past the end, so i must not exceed s.size(); near the end it returns a
  // shorter piece, which simply does not match.
  return s.substr(i, p.size()) == p;
}

// Whether doc[i] ('&') begins a reference the reader may decode.
bool knownReference(std::string_view doc, size_t i) {
  static constexpr std::string_view kPredefined[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  for (std::string_view p : kPredefined)
    if (startsWith(doc, i, p)) return true;
  // Names are case-sensitive, so "&AMP;" falls through to here and is not known.
  if (!startsWith(doc, i, "&#")) return false;
  size_t j = i + 2;
  bool hex = j < doc.size() && doc[j] == 'x';
  if (hex) ++j;
  size_t digits = 0;
  // At most ten digits are read. With an eleventh, the character at j is a digit and not ';', so
  // the reference counts as unknown; "&#;" fails for having none.
  for (; j < doc.size() && digits < 10; ++j, ++digits) {
    char c = doc[j];
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) break;
  }
  return digits > 0 && j < doc.size() && doc[j] == ';';
}

// The end (one past '>') of a document type declaration starting at i.
size_t doctypeEnd(std::string_view doc, size_t i) {
  int depth = 0;
  // The 9 skips "<!DOCTYPE". Quoted literals and comments are jumped over whole, because a '>' or
  // bracket inside them ends nothing.
  for (size_t j = i + 9; j < doc.size(); ++j) {
    char c = doc[j];
    if (c == '"' || c == '\'') {
      size_t k = doc.find(c, j + 1);
      if (k == std::string_view::npos) return doc.size();
      j = k;
    } else if (startsWith(doc, j, "<!--")) {
      size_t k = doc.find("-->", j + 4);
      if (k == std::string_view::npos) return doc.size();
      // Lands on the '>' of "-->", and the loop's own step moves past it.
      j = k + 2;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      // A '>' that closes a declaration between the brackets is seen at depth 1 and passed over.
      return j + 1;
    }
  }
  return doc.size();
}

}  // namespace

std::string neutraliseEntities(std::string_view doc) {
  std::string out;
  out.reserve(doc.size() + doc.size() / 16);
  size_t i = 0;
  // Copies from i through the closing mark, or to the end of the text when the mark is missing,
  // and moves i there.
  auto copyThrough = [&](std::string_view close) {
    size_t k = doc.find(close, i);
    size_t end = k == std::string_view::npos ? doc.size() : k + close.size();
    out.append(doc.substr(i, end - i));
    i = end;
  };
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '<') {
      if (startsWith(doc, i, "<![CDATA[")) {
        copyThrough("]]>");
        continue;
      }
      if (startsWith(doc, i, "<!--")) {
        copyThrough("-->");
        continue;
      }
      if (startsWith(doc, i, "<?")) {
        copyThrough("?>");
        continue;
      }
      if (startsWith(doc, i, "<!DOCTYPE")) {
        // Nothing is appended, which is how the declaration and the entities it declares
        // disappear.
        i = doctypeEnd(doc, i);
        continue;
      }
    }
    if (c == '&' && !knownReference(doc, i)) {
      // "&foo;" becomes "&amp;foo;", which the parser decodes to the text "&foo;". Only the '&' is
      // consumed; the name is copied by the following turns.
      out += "&amp;";
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace kel::tagimport
