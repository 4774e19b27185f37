// A cloud transport that counts what goes over the wire: requests, the rows the cloud answered (from
// each answer's Content-Range), bytes and the time spent waiting, per table. A benchmark hands it to
// the cloud client in place of the plain HTTP client, so the figures are measured, not derived.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/client.h"

namespace kov::bench {

struct TableTally {
  long long requests = 0;
  long long rows = 0;
  long long bytes = 0;
  long long reused = 0;  // requests sent over a connection kept from an earlier one
  double wait_ms = 0;    // from sending the request to the last byte of the answer
  void add(const TableTally& t) {
    requests += t.requests;
    rows += t.rows;
    bytes += t.bytes;
    reused += t.reused;
    wait_ms += t.wait_ms;
  }
};

// The table (or "rpc/<name>", "auth") a cloud address names: the path after /rest/v1/, up to the query.
inline std::string cloud_endpoint(const std::string& url) {
  const std::string rest = "/rest/v1/";
  const auto at = url.find(rest);
  if (at == std::string::npos) return url.find("/auth/") != std::string::npos ? "auth" : "other";
  const std::string path = url.substr(at + rest.size());
  return path.substr(0, path.find('?'));
}

// Rows of an answer from its "first-last/total" Content-Range; "*/total" and no header count none.
inline long long range_rows(const http::Headers& headers) {
  const auto range = headers.get("Content-Range");
  if (!range) return 0;
  const auto dash = range->find('-'), slash = range->find('/');
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return 0;
  try {
    return std::stoll(range->substr(dash + 1, slash - dash - 1)) - std::stoll(range->substr(0, dash)) + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

class CountingSender : public http::Sender {
 public:
  // The same connection settings as the cloud client's own default transport.
  CountingSender() {
    http::ClientOptions o;
    o.timeouts.connect = std::chrono::seconds(3);
    o.timeouts.read = std::chrono::seconds(15);
    o.max_idle_connections = 10;
    inner_ = std::make_unique<http::Client>(std::move(o));
  }

  http::Response send(const http::Request& request) override {
    const auto start = std::chrono::steady_clock::now();
    http::Response response = inner_->send(request);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex_);
    TableTally& t = tally_[cloud_endpoint(request.url)];
    ++t.requests;
    t.rows += range_rows(response.headers);
    t.bytes += static_cast<long long>(response.body.size());
    t.reused += response.reused_connection ? 1 : 0;
    t.wait_ms += ms;
    return response;
  }

  // What was counted since the last call, by endpoint; starts counting afresh.
  std::map<std::string, TableTally> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tally_, {});
  }

 private:
  std::unique_ptr<http::Client> inner_;
  std::mutex mutex_;
  std::map<std::string, TableTally> tally_;
};

}  // namespace kov::bench
