#include "internal/picture/testing/fakesite.hpp"

namespace kel::picture::testing {

struct FakeSite::Impl {
  std::string none;
};

FakeSite::FakeSite() : impl_(std::make_unique<Impl>()) {}
FakeSite::~FakeSite() = default;
kel::Err FakeSite::startError() const { return Err::New("the fake site is not built yet"); }
const std::string& FakeSite::caFile() const { return impl_->none; }
const std::string& FakeSite::address() const { return impl_->none; }
std::string FakeSite::base() const { return {}; }
std::string FakeSite::url(std::string_view) const { return {}; }
void FakeSite::route(std::string, Answer) {}
void FakeSite::route(std::string, std::function<Answer(const Seen&)>) {}
void FakeSite::json(std::string, std::string, int) {}
void FakeSite::file(std::string, std::string, std::string) {}
void FakeSite::status(std::string, int) {}
void FakeSite::redirect(std::string, std::string, int) {}
void FakeSite::redirectChain(std::string, int, std::string) {}
void FakeSite::slow(std::string, std::chrono::milliseconds, Answer) {}
void FakeSite::clear() {}
std::vector<Seen> FakeSite::requests() const { return {}; }
size_t FakeSite::hits(std::string_view) const { return 0; }
std::string Seen::Header(std::string_view) const { return {}; }

}  // namespace kel::picture::testing
