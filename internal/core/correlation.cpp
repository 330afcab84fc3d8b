/*
 * Carries a correlation id as a context value and copies it into log records. WithCorrelation
 * stores the id under a file-local key, and the handler wrapper reads it back from the context
 * given with each record.
 */
#include "internal/core/correlation.hpp"

#include "internal/core/random.hpp"

namespace kel::core {
namespace {

// Key under which a context carries the correlation id.
const char correlationKey = 0;

// Holds no id itself, so one handler serves many requests. The inner handler must not be null, as
// it is used unchecked.
class CorrelationHandler final : public RecordHandler {
 public:
  explicit CorrelationHandler(std::shared_ptr<const RecordHandler> inner)
      : inner_(std::move(inner)) {}

  bool Enabled(const Context& ctx, Level level) const override {
    return inner_->Enabled(ctx, level);
  }

  void Handle(const Context& ctx, const Record& r) const override {
    std::string id = CorrelationID(ctx);
    if (id.empty()) {
      inner_->Handle(ctx, r);
      return;
    }
    // The record arrives as const, so the attribute goes onto a copy; records without an id skip
    // that cost.
    Record copy = r;
    copy.attrs.emplace_back("correlationId", std::move(id));
    inner_->Handle(ctx, copy);
  }

  // The inner handler's result is wrapped again; returned bare, it would log without the id.
  std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<CorrelationHandler>(inner_->WithAttrs(std::move(attrs)));
  }

  // The server never opens a log group; the group is passed on and keeps the id.
  std::shared_ptr<const RecordHandler> WithGroup(std::string name) const override {
    return std::make_shared<CorrelationHandler>(inner_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<const RecordHandler> inner_;
};

}  // namespace

Context WithCorrelation(const Context& ctx, std::string id) {
  if (id.empty()) return ctx;
  // An id set again further down hides the outer one, because lookup starts at the newest value.
  return WithValue(ctx, &correlationKey, std::move(id));
}

std::string CorrelationID(const Context& ctx) {
  const auto* id = ctx.ValueAs<std::string>(&correlationKey);
  return id ? *id : std::string();
}

std::string NewCorrelationID() { return RandomHex(4); }

std::shared_ptr<const RecordHandler> LogHandler(std::shared_ptr<const RecordHandler> inner) {
  return std::make_shared<CorrelationHandler>(std::move(inner));
}

}  // namespace kel::core
