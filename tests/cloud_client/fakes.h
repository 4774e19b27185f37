// Test stand-ins for the cloud client: a transport that answers from a script and records every send,
// a log sink that keeps each line, and a fixture that builds a client over them with a test clock.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "platform/sys/testing.h"
#include "support/log_capture.h"

namespace kov::cloud_client::testing {

using Ms = std::chrono::milliseconds;

inline http::Response answer(int status, std::string body = "", http::Headers headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline http::Error failure(http::Failure kind, const std::string& text = "GET http://cloud/: refused") {
  return http::Error(kind, text);
}

// Answers sends from a queue of outcomes, the last one repeating; records every request it got.
class FakeTransport : public http::Sender {
 public:
  using Outcome = std::variant<http::Response, http::Error>;

  // Outcomes are used up in the order they were queued, one for each send, so a retry by the
  // client takes the next one as well. A test of a retried call has to queue one outcome per
  // attempt.
  void queue(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }
  // Drops what is still queued, so the new outcome holds from the very next send. queue() leaves
  // the fallback in place: after always(404) and queue(200), the next send gets 200 and later ones
  // 404.
  void always(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.clear();
    fallback_ = std::move(outcome);
  }

  http::Response send(const http::Request& request) override {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is chosen, so an attempt that ends in an exception is counted
    // too. The tests of retries depend on this.
    sent_.push_back(request);
    Outcome outcome = fallback_;
    if (!outcomes_.empty()) {
      outcome = outcomes_.front();
      outcomes_.pop_front();
    }
    // The stored error is thrown by value, and the lock is released as the exception leaves.
    if (auto* error = std::get_if<http::Error>(&outcome)) throw *error;
    return std::get<http::Response>(outcome);
  }

  // Hands out a copy made under the lock, so the result stays valid while further sends are
  // recorded.
  std::vector<http::Request> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Needs at least one send before it, because back() on an empty vector is undefined.
  http::Request last() const { return sent().back(); }
  std::size_t count() const { return sent().size(); }

 private:
  mutable std::mutex mutex_;
  std::deque<Outcome> outcomes_;
  // Before a test sets anything up, each send gets a 200 with an empty JSON list, which the
  // client's reads take as an empty page.
  Outcome fallback_ = answer(200, "[]");
  std::vector<http::Request> sent_;
};

using kov::testing::CaptureSink;
using kov::testing::LogLine;

// The query parameter of a sent URL, decoded; "" when absent.
inline std::string query_param(const std::string& url, const std::string& name) {
  std::size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  std::size_t start = 0;
  // A trailing '&' leaves start equal to the size, where substr still gives an empty pair and does
  // not throw.
  while (start <= rest.size()) {
    std::size_t amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = pair.find('=');
    // With no '=' in the pair, eq is npos and substr(0, eq) takes the whole pair as the name.
    // Names are compared decoded, and the first match wins.
    if (http::percent_decode(pair.substr(0, eq)) == name) {
      // A parameter without '=' reads as "", the same as one that is absent, so a check against ""
      // cannot tell the two apart.
      return eq == std::string::npos ? "" : http::percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

inline std::string path_of(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t slash = url.find('/', scheme + 3);
  std::size_t q = url.find('?');
  return url.substr(slash, q == std::string::npos ? std::string::npos : q - slash);
}

inline std::vector<Ms> as_ms(const std::vector<std::chrono::nanoseconds>& sleeps) {
  std::vector<Ms> out;
  // The cast truncates toward zero: a sleep of 1.9 ms reads as 1 ms.
  for (auto s : sleeps) out.push_back(std::chrono::duration_cast<Ms>(s));
  return out;
}

// A till's client over a fake transport: enrolled settings, a test clock, a captured log.
class CloudClientTest : public ::testing::Test {
 protected:
  CloudClientTest() {
    settings.update({{"SUPABASE_URL", "https://cloud.example"},
                     {"SUPABASE_ANON_KEY", "anon-key"},
                     {"STORE_UUID", "store-1"},
                     {"BRANCH_UUID", "branch-1"},
                     {"DEVICE_UUID", "device-1"},
                     {"DEVICE_KEY", "secret-device-key"}});
    logger = std::make_shared<spdlog::logger>("cloud-test", sink);
    logger->set_level(spdlog::level::trace);
  }

  // The options hold plain pointers into the fixture and a lambda over this, so a client built
  // from them must not outlive the fixture.
  SupabaseClientOptions options() {
    SupabaseClientOptions o;
    o.settings = &settings;
    // The portal values are read when the lambda is called, so a test may change portal after the
    // client is built.
    o.portal_values = [this] { return portal; };
    o.machine = &machine;
    o.transport = transport;
    o.clock = &clock;
    o.random = &random;
    o.logger = logger;
    return o;
  }
  // Built on first use, which lets a test change settings or portal beforehand. Later calls give
  // the same client, so whatever state it keeps carries on through the test.
  SupabaseClient& client() {
    if (!client_) client_ = std::make_unique<SupabaseClient>(std::nullopt, std::nullopt, options());
    return *client_;
  }

  std::vector<Ms> sleeps() const { return as_ms(clock.sleeps()); }
  // Takes lines of exactly this level; more severe ones are left out.
  std::vector<std::string> log_texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& line : sink->lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }
  // Compares the whole line at whatever level it was logged; a matching beginning is not enough.
  bool logged(const std::string& text) {
    for (const auto& line : sink->lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  web::Settings settings;
  PortalValues portal;
  sys::TestMachineFacts machine;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // Starts a fixed 18,250 days (50 times 365) after the clock's epoch, the same in every run.
  sys::TestClock clock{sys::Clock::time_point(std::chrono::hours(24 * 365 * 50))};
  sys::TestRandom random;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> logger;

 private:
  // Declared last so that it is destroyed first, while the settings, clock and random source it
  // points to still exist.
  std::unique_ptr<SupabaseClient> client_;
};

}  // namespace kov::cloud_client::testing
