// The package error and its text helpers.
#include "internal/platform/cip/errors.hpp"

#include "internal/core/gofmt.hpp"
#include "internal/platform/cip/status.hpp"

namespace kel::platform::cip {

Kind KindOf(const Err& err) {
  if (const auto* e = As<Error>(err)) return e->kind;
  if (As<CIPStatusError>(err)) return Kind::Refused;
  return Kind::Transport;
}

bool RequestLeft(const Err& err) {
  const auto* e = dynamic_cast<const Error*>(err.Get());
  return e && e->afterSend;
}

std::string ClassText(const Err& err) {
  if (!err) return {};
  if (const auto* e = dynamic_cast<const Error*>(err.Get())) return e->classText;
  // A plain wrapper around a package error (rare): its own text is all we have.
  return err.Text();
}

std::string detail::text(const QName& n) { return core::Quote(n.s); }

Err Fail(Kind kind, std::string text, std::string classText, Err cause) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  e.classText = std::move(classText);
  e.cause = std::move(cause);
  return Err::Of(std::move(e));
}

}  // namespace kel::platform::cip
