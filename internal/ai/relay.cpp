// The relay client's line reader.
#include "internal/ai/relay.hpp"

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"

namespace kel::ai {

namespace json = boost::json;

namespace {

// Turns a reply that arrives in arbitrary chunks into one Result, passing text on as it comes.
// Stream hands Post a sink that cuts the chunks into lines. lineState reads each line and keeps
// the outcome in out until a done or error line sets finished, after which the sink takes no more.
struct lineState {
  const OnText& onText;
  bool finished = false;
  // Stays the result when the reply ends with neither a done nor an error line.
  kel::Result<ai::Result> out = kel::Err::New("the answer stopped before it was complete");

  // One line; false once the answer is finished.
  bool line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto v = core::ParseJSON(l, {.maxDepth = 256, .maxBytes = kMaxRelayLine});
    // Anything but a JSON object is skipped and reading goes on, so blank filler lines do no harm.
    if (!v || !v->is_object()) return true;
    const json::object& o = v->as_object();
    auto text = [&o](std::string_view k) {
      const json::value* x = o.if_contains(k);
      return x && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    std::string type = text("type");
    if (type == "text") {
      if (onText) onText(text("text"));
    } else if (type == "done") {
      ai::Result r;
      if (const json::value* c = o.if_contains("content"); c && c->is_array())
        for (const auto& b : c->as_array())
          if (b.is_object()) r.Content.push_back(core::ToJSON(b));
      r.StopReason = text("stopReason");
      if (const json::value* u = o.if_contains("usage"); u && u->is_object()) {
        // A count that is missing or not an integer becomes 0.
        auto n = [&u](std::string_view k) -> int64_t {
          const json::value* x = u->as_object().if_contains(k);
          if (x && x->is_int64()) return x->as_int64();
          if (x && x->is_uint64()) return static_cast<int64_t>(x->as_uint64());
          return 0;
        };
        r.Usage = {n("inputTokens"), n("outputTokens"), n("cacheReadTokens"),
                   n("cacheWriteTokens")};
      }
      out = std::move(r);
      finished = true;
    } else if (type == "error") {
      out = Said(text("code"), text("message"));
      finished = true;
    }
    return !finished;
  }
};

}  // namespace

kel::Result<ai::Result> Relay::Stream(const core::Context& ctx, const Request& req,
                                      const OnText& onText) const {
  if (!Post) return kel::Err::New("relay: no connection");
  lineState st{onText};
  std::string buf;
  buf.reserve(64 << 10);
  kel::Err tooLong;
  auto sink = [&](std::string_view chunk) {
    if (st.finished) return false;
    size_t start = 0;
    for (;;) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      bool go;
      // A line that lies whole in one chunk is read in place; one split across chunks is joined in
      // buf first.
      if (buf.empty()) {
        go = st.line(chunk.substr(start, nl - start));
      } else {
        buf.append(chunk.substr(start, nl - start));
        go = st.line(buf);
        buf.clear();
      }
      start = nl + 1;
      if (!go) return false;
    }
    // Checked before the append, so a tail without a line feed cannot grow buf past the limit.
    if (buf.size() + (chunk.size() - start) > kMaxRelayLine) {
      tooLong = kel::Err::New("relay: a reply line is longer than 32 MiB");
      return false;
    }
    buf.append(chunk.substr(start));
    return true;
  };
  kel::Err e = Post(ctx, RequestJSON(req), sink);
  // The order matters: a finished answer wins over whatever Post returns after the sink said stop,
  // and a cancelled context or an overlong line is reported before Post's own error.
  if (st.finished) return std::move(st.out);
  if (ctx.Done()) return ctx.Err();
  if (tooLong) return tooLong;
  if (e) return e;
  // The last line may lack its line feed. It is read only when Post succeeded.
  if (!buf.empty()) st.line(buf);
  return std::move(st.out);
}

}  // namespace kel::ai
