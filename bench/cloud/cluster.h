// A throw-away cloud stand-in for a benchmark: a cluster in a fresh folder, started with the given
// schema files and stopped (folder removed) when the object goes, whatever happens.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

namespace kov::bench {

struct CloudEnv {
  std::string url, anon_key, service_key, pg_dsn;
};

class CloudCluster {
 public:
  CloudCluster(std::string script, const std::string& gateway, const std::string& schema)
      : script_(std::move(script)) {
    char tmpl[] = "/tmp/kovrinda-bench.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string cmd = "bash " + script_ + " start " + dir_ + "/run --gateway " + gateway + " --schema " +
                      schema + " --no-control >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      stop();
      throw std::runtime_error("the cluster did not start");
    }
  }
  ~CloudCluster() { stop(); }
  CloudCluster(const CloudCluster&) = delete;
  CloudCluster& operator=(const CloudCluster&) = delete;

  // The run's folder, where a benchmark may keep its own files; removed with the cluster.
  const std::string& dir() const { return dir_; }

  CloudEnv env() const {
    CloudEnv e;
    FILE* f = std::fopen((dir_ + "/run/cloud.env").c_str(), "r");
    if (!f) throw std::runtime_error("no env file");
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      auto eq = s.find('=');
      std::string k = s.substr(0, eq), v = s.substr(eq + 1);
      if (k == "KOV_CLOUD_URL") e.url = v;
      if (k == "KOV_CLOUD_ANON_KEY") e.anon_key = v;
      if (k == "KOV_CLOUD_SERVICE_KEY") e.service_key = v;
      if (k == "KOV_CLOUD_PG_DSN") e.pg_dsn = v;
    }
    std::fclose(f);
    return e;
  }

 private:
  void stop() {
    if (dir_.empty()) return;
    std::string cmd = "bash " + script_ + " stop " + dir_ + "/run; rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::cerr << "stopping the benchmark's cluster failed\n";
    dir_.clear();
  }
  std::string script_;
  std::string dir_;
};

}  // namespace kov::bench
