// The scripted model peer.
#include "internal/ai/testing/modelpeer.hpp"

#include <boost/json.hpp>

#include <thread>

#include "internal/ai/message.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::ai::testing {

namespace json = boost::json;

namespace {

// Answers model requests over HTTP from a queue of scripted steps, in either of two protocols
// chosen by the path. ParseScript or the test makes the steps, Push queues them, and serve,
// running on the server's workers, records each accepted request, takes the next step and plays
// it. The queue, the record, gone_ and stopping_ are shared between the workers and the test's
// thread, so they are touched only under mu_; cv_ wakes the Wait methods.
std::string sse(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// The outer braces are written here, so fn adds only keys and values.
std::string obj(const std::function<void(core::JsonWriter&)>& fn) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  fn(w);
  w.EndObject();
  return out;
}

constexpr std::string_view kSearchCall =
    R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}})";
// The tool_use_id must equal the id in kSearchCall, as it ties the result to its call.
constexpr std::string_view kSearchResult =
    R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"https://example.com/pump","title":"Pump"}]})";

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x;
  return s;
}

}  // namespace

// Takes a bare list or an object with a steps list. A step that is not an object fails the whole
// script, but a key with a value of the wrong type is ignored and the default stays: a status
// given as the string "402" leaves 0, which plays a normal answer.
kel::Result<std::vector<Step>> ParseScript(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v) return v.err();
  const json::array* arr = v->if_array();
  if (!arr && v->is_object()) {
    if (const json::value* s = v->as_object().if_contains("steps")) arr = s->if_array();
  }
  if (!arr) return kel::Err::New("script: a list of steps, or {\"steps\": [...]}");
  std::vector<Step> out;
  for (const json::value& e : *arr) {
    const json::object* o = e.if_object();
    if (!o) return kel::Err::New("script: every step is an object");
    Step s;
    auto strs = [&](std::string_view k, std::vector<std::string>& dst) {
      if (const json::value* x = o->if_contains(k); x && x->is_array())
        for (const auto& y : x->as_array())
          if (y.is_string()) dst.emplace_back(y.as_string());
    };
    auto str = [&](std::string_view k, std::string& dst) {
      if (const json::value* x = o->if_contains(k); x && x->is_string()) dst = x->as_string();
    };
    auto flag = [&](std::string_view k, bool& dst) {
      if (const json::value* x = o->if_contains(k); x && x->is_bool()) dst = x->as_bool();
    };
    auto num = [&](std::string_view k, int& dst) {
      if (const json::value* x = o->if_contains(k); x && x->is_int64())
        dst = static_cast<int>(x->as_int64());
    };
    strs("text", s.text);
    str("stop", s.stop);
    str("errorType", s.errorType);
    str("errorMessage", s.errorMessage);
    str("streamError", s.streamError);
    str("relayErrorCode", s.relayErrorCode);
    str("relayErrorMessage", s.relayErrorMessage);
    flag("webSearch", s.webSearch);
    flag("cut", s.cut);
    flag("junk", s.junk);
    flag("hang", s.hang);
    flag("relayNoEnd", s.relayNoEnd);
    num("delayMs", s.delayMs);
    num("status", s.status);
    if (const json::value* c = o->if_contains("calls"); c && c->is_array()) {
      for (const auto& x : c->as_array()) {
        const json::object* co = x.if_object();
        // Unlike a bad step, a call that is not an object is just left out.
        if (!co) continue;
        ScriptCall call;
        if (const json::value* y = co->if_contains("id"); y && y->is_string())
          call.id = y->as_string();
        if (const json::value* y = co->if_contains("name"); y && y->is_string())
          call.name = y->as_string();
        if (const json::value* y = co->if_contains("fragments"); y && y->is_array())
          for (const auto& z : y->as_array())
            if (z.is_string()) call.fragments.emplace_back(z.as_string());
        s.calls.push_back(std::move(call));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

kel::Result<std::unique_ptr<ModelPeer>> ModelPeer::Start() {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<ModelPeer> p(new ModelPeer());
  api::HTTPServerOptions o;
  o.workers = 8;
  o.maxBodyBytes = 64u << 20;
  p->srv_ = std::make_unique<api::HTTPServer>(o);
  // The handler keeps this raw pointer. It stays valid when p is returned, because only the
  // unique_ptr moves and not the object.
  ModelPeer* self = p.get();
  auto addr = p->srv_->Listen("127.0.0.1:0",
                              [self](api::Response& w, api::Request& r) { self->serve(w, r); });
  // Leaving early destroys p, and the destructor uses srv_, so srv_ has to be set before the first
  // such return.
  if (!addr) return addr.err();
  if (kel::Err e = p->srv_->Start()) return e;
  p->url_ = "http://" + *addr;
  p->port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
  return p;
}

// stopping_ is set before the shutdown so that hanging streams, which look at it about every 20
// ms, end by themselves. The lock is released first because those handlers need mu_ to see the
// flag. The context limits Shutdown to 5 seconds.
ModelPeer::~ModelPeer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  (void)srv_->Shutdown(ctx);
  srv_->Wait();
  cancel();
}

void ModelPeer::Push(Step s) {
  std::lock_guard lk(mu_);
  steps_.push_back(std::move(s));
}

void ModelPeer::Push(std::vector<Step> s) {
  std::lock_guard lk(mu_);
  for (auto& x : s) steps_.push_back(std::move(x));
}

std::vector<Recorded> ModelPeer::Requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so the caller can read it while workers record more
  // requests.
  return requests_;
}

bool ModelPeer::WaitRequests(size_t n) const {
  std::unique_lock lk(mu_);
  // The condition is tested before waiting, so requests that came earlier count too. False means
  // the time ran out.
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

bool ModelPeer::WaitClientGone() const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return gone_ > 0; });
}

// Plays one step: an error status, or a 200 whose body is an event stream or JSON lines. The
// step's switches are tested in a fixed order and the first that ends the answer wins, so a step
// with both cut and relayErrorCode drops the connection.
void ModelPeer::serve(api::Response& w, api::Request& r) {
  const bool relay = r.path == "/api/plant/v1/ai";
  // A request turned away here is not recorded and uses up no step.
  if (r.method != "POST" || (!relay && r.path != "/v1/messages")) {
    w.WriteHeader(404);
    w.Write("not here\n");
    return;
  }
  Step s;
  {
    // Recording and taking the step under one lock keeps the two in the same order: the first
    // recorded request got the first step. With one step queued and two requests, the second gets
    // the OK answer.
    std::lock_guard lk(mu_);
    requests_.push_back({r.method, r.path, r.header, r.body});
    if (!steps_.empty()) {
      s = std::move(steps_.front());
      steps_.pop_front();
    } else {
      s.text = {"OK"};
    }
  }
  // Sent before the answer starts, so WaitRequests can return while the answer is still being
  // written.
  cv_.notify_all();
  // A status below 300, such as the default 0, plays the normal answer, which is sent as 200.
  if (s.status >= 300) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(s.status);
    if (relay)
      w.Write(obj([&](core::JsonWriter& j) {
        j.Key("error").BeginObject().Field("code", s.errorType).Field("message", s.errorMessage);
        j.EndObject();
      }));
    else
      w.Write(obj([&](core::JsonWriter& j) {
        j.Field("type", "error").Key("error").BeginObject().Field("type", s.errorType);
        j.Field("message", s.errorMessage).EndObject();
      }));
    return;
  }
  std::string model = "relay";
  if (!relay) {
    auto v = core::ParseJSON(r.body, {.maxDepth = 256, .maxBytes = 64u << 20});
    // The event stream names the model that was asked for; if the body names none, the word relay
    // stays.
    if (v && v->is_object())
      if (const json::value* m = v->as_object().if_contains("model"); m && m->is_string())
        model = m->as_string();
  }
  w.Header().Set("Content-Type", relay ? "application/x-ndjson" : "text/event-stream");
  w.WriteHeader(200);
  bool gone = false;
  // Flushes after every piece so that the client can receive them one by one. The first failed
  // flush sets gone, and later calls then do nothing. wait applies delayMs and is true for deltas
  // and relay text lines only.
  auto send = [&](const std::string& piece, bool wait) {
    if (gone) return;
    if (wait && s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    w.Write(piece);
    if (w.Flush()) gone = true;
  };
  if (s.junk)
    send(relay ? "this is not JSON\n{\"type\":\"mystery\"}\n" : ": a comment\nnonsense\n\n", false);
  // The number of the current content block; stop raises it. With web search, text and one call,
  // the search takes 0 and 1, the text 2 and the call 3.
  int index = 0;
  if (!relay) {
    send(sse("message_start", obj([&](core::JsonWriter& j) {
               j.Field("type", "message_start").Key("message").BeginObject();
               j.Field("id", "msg_1").Field("type", "message").Field("role", "assistant");
               j.Field("model", model).Key("content").BeginArray().EndArray();
               j.Key("usage").BeginObject().Field("input_tokens", 10);
               j.Field("cache_read_input_tokens", 2).Field("cache_creation_input_tokens", 3);
               j.Field("output_tokens", 1).EndObject().EndObject();
             })),
         false);
    auto start = [&](std::string_view block) {
      send(sse("content_block_start", obj([&](core::JsonWriter& j) {
                 j.Field("type", "content_block_start").Field("index", index);
                 j.Key("content_block").Raw(block);
               })),
           false);
    };
    auto delta = [&](std::string_view kind, std::string_view key, std::string_view v) {
      send(sse("content_block_delta", obj([&](core::JsonWriter& j) {
                 j.Field("type", "content_block_delta").Field("index", index);
                 j.Key("delta").BeginObject().Field("type", kind).Field(key, v).EndObject();
               })),
           true);
    };
    auto stop = [&] {
      send(sse("content_block_stop", obj([&](core::JsonWriter& j) {
                 j.Field("type", "content_block_stop").Field("index", index);
               })),
           false);
      ++index;
    };
    if (s.webSearch) {
      start(kSearchCall);
      // Neither half is valid JSON alone; a reader has to join them to get the query.
      delta("input_json_delta", "partial_json", "{\"query\":");
      delta("input_json_delta", "partial_json", "\"pump\"}");
      stop();
      start(kSearchResult);
      stop();
    }
    if (!s.text.empty()) {
      start(R"({"type":"text","text":""})");
      for (const auto& t : s.text) delta("text_delta", "text", t);
      // When a failure or a hang follows the text, the block is left open, so the client sees an
      // answer broken off inside a block.
      if (s.streamError.empty() && !s.cut && !s.hang) stop();
    }
    if (!s.streamError.empty()) {
      send(sse("error", obj([&](core::JsonWriter& j) {
                 j.Field("type", "error").Key("error").BeginObject().Field("type", s.streamError);
                 j.Field("message", s.errorMessage).EndObject();
               })),
           false);
      return;
    }
    // Leaves the handler by exception to drop the connection. The text was flushed before, so it
    // has already been sent.
    if (s.cut) throw api::AbortHandler{};
    // A hanging step sends no calls and no end; it goes on to the loop at the bottom.
    if (!s.hang) {
      for (const auto& c : s.calls) {
        start(obj([&](core::JsonWriter& j) {
          j.Field("type", "tool_use").Field("id", c.id).Field("name", c.name);
          j.Key("input").BeginObject().EndObject();
        }));
        for (const auto& f : c.fragments) delta("input_json_delta", "partial_json", f);
        stop();
      }
      send(sse("ping", R"({"type":"ping"})"), false);
      send(sse("message_delta", obj([&](core::JsonWriter& j) {
                 // The stop reason and the final output count come only here: 5 replaces the 1
                 // given in message_start.
                 j.Field("type", "message_delta").Key("delta").BeginObject();
                 j.Field("stop_reason", s.stop).EndObject();
                 j.Key("usage").BeginObject().Field("output_tokens", 5).EndObject();
               })),
           false);
      send(sse("message_stop", R"({"type":"message_stop"})"), false);
      return;
    }
  } else {
    for (const auto& t : s.text)
      send(obj([&](core::JsonWriter& j) { j.Field("type", "text").Field("text", t); }) + "\n",
           true);
    if (s.cut) throw api::AbortHandler{};
    if (!s.relayErrorCode.empty()) {
      send(obj([&](core::JsonWriter& j) {
             j.Field("type", "error").Field("code", s.relayErrorCode);
             j.Field("message", s.relayErrorMessage);
           }) + "\n",
           false);
      return;
    }
    // Returning normally ends the body cleanly, so the client gets no transport error, only an
    // answer without its done line.
    if (s.relayNoEnd) return;
    if (!s.hang) {
      std::string done = obj([&](core::JsonWriter& j) {
        j.Field("type", "done").Key("content").BeginArray();
        if (s.webSearch) {
          // In the relay's form the two search blocks travel encoded as data inside opaque blocks,
          // not as the provider's own JSON.
          j.BeginObject().Field("type", "opaque").Field("data", B64Encode(kSearchCall)).EndObject();
          j.BeginObject()
              .Field("type", "opaque")
              .Field("data", B64Encode(kSearchResult))
              .EndObject();
        }
        // The done line repeats the whole text as one block, although its pieces were already sent
        // as lines.
        if (!s.text.empty())
          j.BeginObject().Field("type", "text").Field("text", joined(s.text)).EndObject();
        for (const auto& c : s.calls) {
          // The id passes through idOut here, while the event stream sends the scripted id
          // unchanged.
          j.BeginObject().Field("type", "tool_use").Field("id", idOut(c.id)).Field("name", c.name);
          std::string in = joined(c.fragments);
          // Raw writes the text as it is, so a call without fragments needs {} to keep the line
          // valid JSON. The joined fragments must form a JSON value too.
          j.Key("input").Raw(in.empty() ? "{}" : in).EndObject();
        }
        j.EndArray().Field("stopReason", s.stop).Key("usage").BeginObject();
        j.Field("inputTokens", 10).Field("outputTokens", 5).EndObject();
      });
      // The last line may come without its line feed.
      send(done, false);
      return;
    }
  }
  // Hang: keep the stream open with harmless lines until the client leaves.
  for (int i = 0; i < 3000 && !gone; ++i) {
    {
      std::lock_guard lk(mu_);
      // A shutdown is not a client leaving, so gone_ is not raised.
      if (stopping_) return;
    }
    // Sleeps without the lock, so other requests and the destructor can go on. 3000 rounds of 20
    // ms end the hang after about a minute even if the client stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Writing is how a departure is noticed: send sets gone when the flush fails. Readers skip
    // both kinds of line.
    send(relay ? std::string("\n") : std::string(": ping\n\n"), false);
  }
  if (gone) {
    {
      std::lock_guard lk(mu_);
      // Reached only by hanging steps, also when the client left during the text; a client leaving
      // any other answer is not counted.
      ++gone_;
    }
    cv_.notify_all();
  }
}

}  // namespace kel::ai::testing
