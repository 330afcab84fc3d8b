// The fixture of the application's database tests: a fresh database, a configuration
// that listens on free loopback ports, and the store opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/app/testutil_test.hpp"
#include "internal/config/config.hpp"
#include "internal/core/context.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::app::testing {

class RunDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = pgtest::FreshDatabase();
    ASSERT_TRUE(d) << d.err().Text();
    db = std::move(*d);
    cfg = config::Generate();
    cfg.Database.URL = db->URL();
    cfg.HTTP.Listen = "127.0.0.1:0";
    cfg.HTTP.TLSListen = "";
    cfg.MQTT.TCPListen = "127.0.0.1:0";
    auto st = store::Store::Open(ctx, db->URL());
    ASSERT_TRUE(st) << st.err().Text();
    st_ = std::move(*st);
  }
  void TearDown() override {
    if (st_) st_->Close();
  }

  core::Context ctx;
  TempDir home;
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st_;
  config::Config cfg;
};

}  // namespace kel::app::testing
