// What every fixture that drives the till's pages shares: a TestingTill, the factory's options over it,
// the application built from them on first use, its in-process client and a session on its database.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/factory.h"
#include "platform/orm/session.h"
#include "platform/web/app.h"
#include "platform/web/test_client.h"
#include "support/testing_till.h"

namespace kov::testing {

class TillTest : public ::testing::Test {
 protected:
  // The application, made by make_app() on the first call: until then a fixture or a test may still
  // change options_ or the till's facts.
  web::App& app() {
    if (!app_) {
      app_ = make_app();
      client_ = std::make_unique<web::TestClient>(*app_);
    }
    return *app_;
  }
  // The in-process client of the application, with its own cookies.
  web::TestClient& client() {
    app();
    return *client_;
  }
  // A new session on the application's database.
  orm::Session db() { return app().extension<orm::Database>(app::DB_EXTENSION)->session(); }

  // How the application is made: from options_, which a fixture fills (usually from
  // till_.testing_options()); a fixture whose application takes more overrides it.
  virtual std::unique_ptr<web::App> make_app() { return app::create_app(true, options_); }

  TestingTill till_;
  app::CreateAppOptions options_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::TestClient> client_;
};

}  // namespace kov::testing
