// The package's one error type. Its kind says where the failure arose, so callers sort
// errors by it (and by the netx fault in the chain), never by words of the text; the
// class text is the same text without any caller-given name.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/core/err.hpp"

namespace kel::platform::cip {

enum class Kind {
  Transport,           // socket, dial, deadline; the netx fault stays in the chain
  Refused,             // a reply with a CIP general status other than success
  ForwardOpenRefused,  // the controller refused a Forward Open (encapsulation or CIP status)
  Malformed,           // a reply shorter than its records, or whose value cannot be what
                       // was asked for (another type, too few bits)
  Local,               // the client refused the request itself: no connection to carry
                       // it, or a request it cannot build
  Inherit,             // (only when building) the cause's kind
};

struct Error final : ErrorValue {
  Kind kind = Kind::Local;
  std::string text;
  std::string classText;
  Err cause;
  // The request had left on the socket: the failure came waiting for, or reading, its reply.
  bool afterSend = false;
  std::string Text() const override { return text; }
  Err Unwrap() const override { return cause; }
};

// The kind of the first package error in err's chain; Transport for any other error
// (a netx fault or a Context's end).
Kind KindOf(const Err& err);
// Whether err itself (not a cause it wraps) failed after its request had left, so the
// controller may have acted on it.
bool RequestLeft(const Err& err);
// err's class text: a package error's own, else the plain text.
std::string ClassText(const Err& err);

// Format arguments that print differently in the text and the class text.
struct Name {  // a caller-given name: left out of the class text
  std::string_view s;
};
struct QName {  // the same, quoted as %q
  std::string_view s;
};
struct W {  // a wrapped cause (%w)
  const Err& e;
};

namespace detail {
template <class T>
const T& text(const T& v) {
  return v;
}
inline std::string_view text(const Name& n) { return n.s; }
std::string text(const QName& n);
inline std::string text(const W& w) { return w.e.Text(); }
template <class T>
const T& cls(const T& v) {
  return v;
}
inline std::string_view cls(const Name&) { return {}; }
inline std::string_view cls(const QName&) { return {}; }
inline std::string cls(const W& w) { return ClassText(w.e); }
}  // namespace detail

Err Fail(Kind kind, std::string text, std::string classText, Err cause = {});

// An error whose text is f filled with args (fmt syntax). cause is the error kept in the
// chain (of two causes the first); Kind::Inherit takes the cause's kind.
template <class... A>
Err Errorf(Kind kind, Err cause, std::string_view f, const A&... args) {
  std::string t = fmt::format(fmt::runtime(f), detail::text(args)...);
  std::string c = fmt::format(fmt::runtime(f), detail::cls(args)...);
  if (kind == Kind::Inherit) kind = KindOf(cause);
  return Fail(kind, std::move(t), std::move(c), std::move(cause));
}

}  // namespace kel::platform::cip
