// Small builders for the HTTP client tests: requests, time-outs and client options that never
// go through a proxy.
#pragma once

#include <chrono>
#include <string>

#include "platform/http/client.h"

// Plain constructors: designated initializers of these structs trip -Wmissing-field-initializers.
inline kov::http::Request make_request(std::string method, std::string url, std::string body = "",
                                       kov::http::Headers headers = {}) {
  kov::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline kov::http::Timeouts make_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read,
                                         std::chrono::milliseconds total) {
  kov::http::Timeouts t;
  t.connect = connect;
  t.read = read;
  t.total = total;
  return t;
}

// Test servers are on loopback: a proxy from the environment must not get in the way.
inline kov::http::ClientOptions direct(std::size_t max_idle = 10, kov::http::Headers defaults = {}) {
  kov::http::ClientOptions o;
  o.proxy = "";
  o.max_idle_connections = max_idle;
  o.default_headers = std::move(defaults);
  return o;
}
