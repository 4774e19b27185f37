// Where the cloud stand-in of this test run is: the env file that the CTest fixture `cloud` writes,
// named by the environment variable KOV_CLOUD_ENV. Shared by every test suite that talks to it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kov::cloud::testing {

struct CloudEnv {
  std::string url;          // KOV_CLOUD_URL: base address, as the cloud client takes it
  std::string anon_key;     // KOV_CLOUD_ANON_KEY: publishable key (tenant policies apply)
  std::string service_key;  // KOV_CLOUD_SERVICE_KEY: service-role key (bypasses them)
  std::string control_url;  // KOV_CLOUD_CONTROL_URL: test controls, empty when off
  std::string pg_dsn;       // KOV_CLOUD_PG_DSN: the database as its superuser, for set-up and checks
};

inline CloudEnv read_cloud_env() {
  const char* path = std::getenv("KOV_CLOUD_ENV");
  if (!path || !*path)
    throw std::runtime_error(
        "KOV_CLOUD_ENV is not set: run through ctest (fixture `cloud`) or start "
        "cloud/scripts/cluster.sh and point KOV_CLOUD_ENV at its cloud.env");
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read the cloud env file ") + path);
  CloudEnv env;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "KOV_CLOUD_URL") env.url = value;
    if (key == "KOV_CLOUD_ANON_KEY") env.anon_key = value;
    if (key == "KOV_CLOUD_SERVICE_KEY") env.service_key = value;
    if (key == "KOV_CLOUD_CONTROL_URL") env.control_url = value;
    if (key == "KOV_CLOUD_PG_DSN") env.pg_dsn = value;
  }
  if (env.url.empty() || env.anon_key.empty()) throw std::runtime_error(std::string("incomplete ") + path);
  return env;
}

inline const CloudEnv& cloud_env() {
  static const CloudEnv env = read_cloud_env();
  return env;
}

}  // namespace kov::cloud::testing
