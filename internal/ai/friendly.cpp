// The five steps from a turn's error to a code and a sentence.
#include "internal/ai/friendly.hpp"

#include "internal/ai/message.hpp"
#include "internal/core/context.hpp"
#include "internal/skyloft/client.hpp"

namespace kel::ai {

// Turns a turn's error into the code and sentence shown to the person, taking the first match: a
// cancellation gives an empty, hidden result, and errors with a sentence of their own come before
// the fixed wording chosen by API status.
FriendlyText Friendly(const kel::Err& err) {
  if (Is(err, core::Canceled())) return {};
  if (const said* s = As<said>(err); s && !s->Message.empty()) return {s->Code, s->Message, true};
  if (const skyloft::Error* s = As<skyloft::Error>(err); s && !s->Message.empty())
    return {s->Code, s->Message, true};
  if (const BadRequest* b = As<BadRequest>(err)) return {"BAD_REQUEST", b->Message, true};
  if (const APIError* a = As<APIError>(err)) {
    if (a->Status == 400 || a->Status == 413)
      return {"BAD_REQUEST", "Kelvanor AI could not read this conversation. Start a new one.",
              true};
    if (a->Status == 429 || a->Status == 529)
      return {"BUSY", "Kelvanor AI is busy. Try again in a minute.", true};
  }
  // Also reached by a passed deadline, by statuses such as 500, and by a said or skyloft::Error
  // whose Message is empty.
  return {"UNAVAILABLE", "Kelvanor AI is not available right now. Try again later.", true};
}

}  // namespace kel::ai
