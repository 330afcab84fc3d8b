/*
 * Builds the payloads behind an Err and searches them. Wrapping leads to one cause and joining to
 * several members, so an error can be the root of a tree. Is and As both walk it depth first under
 * the same depth limit, testing an error before going on to its members or its cause.
 */
#include "internal/core/err.hpp"

namespace kel {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(std::string ctx, Err cause) : ctx_(std::move(ctx)), cause_(std::move(cause)) {}
  std::string Text() const override { return ctx_ + ": " + cause_.Text(); }
  Err Unwrap() const override { return cause_; }

 private:
  std::string ctx_;
  Err cause_;
};

class JoinError final : public ErrorValue {
 public:
  explicit JoinError(std::vector<Err> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string s;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) s += '\n';
      s += errs_[i].Text();
    }
    return s;
  }
  const std::vector<Err>* Members() const override { return &errs_; }

 private:
  std::vector<Err> errs_;
};

// Bounds the walk so a pathological chain cannot recurse without end.
constexpr int kMaxDepth = 100;

bool isRec(const Err& err, const Err& target, int depth) {
  // Depth starts at 0, so an error and up to 100 levels below it are looked at; a match deeper
  // down counts as not found.
  if (!err || depth > kMaxDepth) return false;
  if (err.SameAs(target) || err.Get()->Matches(target)) return true;
  if (const auto* m = err.Get()->Members()) {
    for (const Err& e : *m)
      if (isRec(e, target, depth + 1)) return true;
    return false;
  }
  return isRec(err.Get()->Unwrap(), target, depth + 1);
}

const ErrorValue* findRec(const Err& err, bool (*pred)(const ErrorValue*), int depth) {
  if (!err || depth > kMaxDepth) return nullptr;
  if (pred(err.Get())) return err.Get();
  if (const auto* m = err.Get()->Members()) {
    for (const Err& e : *m)
      if (const ErrorValue* v = findRec(e, pred, depth + 1)) return v;
    return nullptr;
  }
  return findRec(err.Get()->Unwrap(), pred, depth + 1);
}

}  // namespace

Err ErrorValue::Unwrap() const { return {}; }
bool ErrorValue::Matches(const Err&) const { return false; }

Err Err::New(std::string text) { return Of(TextError(std::move(text))); }

Err Err::Wrap(Err cause, std::string context) {
  if (!cause) return {};
  return Of(WrapError(std::move(context), std::move(cause)));
}

Err Err::Join(std::vector<Err> errs) {
  // Emptied first, so JoinError holds real errors only. A single survivor still gets a JoinError
  // around it: Is finds that member, but SameAs does not.
  std::erase_if(errs, [](const Err& e) { return !e; });
  if (errs.empty()) return {};
  return Of(JoinError(std::move(errs)));
}

Err Err::Unwrap() const { return p_ ? p_->Unwrap() : Err(); }

bool Is(const Err& err, const Err& target) {
  // isRec answers false for an empty err, so comparing no error with no error has to be settled
  // here.
  if (!target) return !err;
  return isRec(err, target, 0);
}

namespace detail {
const ErrorValue* FindIf(const Err& err, bool (*pred)(const ErrorValue*)) {
  return findRec(err, pred, 0);
}
}  // namespace detail

}  // namespace kel
