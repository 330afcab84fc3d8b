// The handlers of the commissioning aids and what they share (connection.cpp,
// preview.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/jsonin.hpp"
#include "internal/api/machines/connection.hpp"

namespace kel::api::conn {

// Closes the request's driver on every way out of a handler.
struct closer {
  void operator()(driver::Driver* d) const {
    if (d == nullptr) return;
    (void)d->Close();
    delete d;
  }
};

// The connection fields of a request body; badSettings when settings is not an object of
// texts.
void readConn(JsonIn& in, connRequest& c, bool& badSettings);

class Routes {
 public:
  using Driver = std::unique_ptr<driver::Driver, closer>;

  explicit Routes(ConnectionDeps d) : d_(std::move(d)) {}

  void testConnection(Response& w, Request& r);
  void preview(Response& w, Request& r);
  void browse(Response& w, Request& r);

 private:
  // Body (connection fields and more), stored secrets, connection checks; false once
  // it has answered.
  bool read(Response& w, const Request& r, connRequest& c,
            const std::function<void(JsonIn&)>& more);
  void connSecrets(const core::Context& ctx, connRequest& c) const;
  // The request's driver, not connected; null once it has answered 422 on protocol.
  Driver dial(Response& w, const connRequest& c) const;
  void fail(Response& w, const Request& r, const kel::Err& err) const;
  const core::Clock& clock() const { return d_.clock ? *d_.clock : core::RealClock(); }
  int64_t msSince(core::SteadyTime t0) const;

  void testItemConnection(Response& w, Request& r, const connRequest& c, const std::string& item);
  struct previewGroup;
  void previewItems(Response& w, Request& r, const connRequest& c,
                    const std::vector<previewGroup>& groups);

  ConnectionDeps d_;
};

}  // namespace kel::api::conn
