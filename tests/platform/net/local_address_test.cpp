// The computer's address search: the probes in their order with their timeouts, the answers it takes
// or refuses, and the system's own sources.
#include "platform/net/local_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov::net {
namespace {

using std::chrono::milliseconds;

// Text counts as an address here when inet_pton returns 1; it returns 0 for text that is no dotted
// IPv4 address, so an empty string or a host name gives false.
bool is_ipv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Scripted answers for each step; "throw" makes the step fail with an exception.
struct ScriptedSources {
  // A probe past the end of this list answers "throw", so a case may list fewer answers than the
  // search asks for.
  std::vector<std::string> probe_answers;  // one per probe, in order
  std::string host_answer;

  struct Call {
    std::string host;
    int port;
    std::optional<milliseconds> timeout;
  };
  // The two recorders have default values, so a test can brace-initialise the struct with just the
  // probe answers and the host answer.
  std::vector<Call> probe_calls = {};
  int host_calls = 0;

  // Both lambdas capture this and write the counters through it, so the ScriptedSources object has
  // to stay in place for as long as the returned sources are used.
  AddressSources sources() {
    return AddressSources{[this](const std::string& host, int port, std::optional<milliseconds> timeout) {
                            probe_calls.push_back({host, port, timeout});
                            // The call is recorded before its answer is chosen, so a probe that
                            // throws is counted too, and the new last index picks the matching
                            // answer: the second call reads probe_answers[1].
                            std::size_t i = probe_calls.size() - 1;
                            std::string answer = i < probe_answers.size() ? probe_answers[i] : "throw";
                            if (answer == "throw") throw std::runtime_error("no route");
                            return answer;
                          },
                          [this] {
                            ++host_calls;
                            if (host_answer == "throw") throw std::runtime_error("lookup failed");
                            return host_answer;
                          }};
  }
};

TEST(GetLocalIp, TakesTheFirstAcceptedAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> probes;
    std::string host;
    std::string expected;
    std::size_t probes_called;
  } cases[] = {
      {"first probe", {"192.168.1.5"}, "10.9.9.9", "192.168.1.5", 1},
      {"loopback from the first probe", {"127.0.0.1", "10.0.0.7"}, "", "10.0.0.7", 2},
      {"private-range probe", {"throw", "", "10.1.1.1"}, "", "10.1.1.1", 3},
      {"link-local from a probe is kept", {"169.254.3.4"}, "", "169.254.3.4", 1},
      {"host name", {"throw", "throw", "throw"}, "192.168.0.9", "192.168.0.9", 3},
      {"another loopback from the host name", {"", "", ""}, "127.0.1.1", "127.0.1.1", 3},
      {"link-local host name refused", {"throw", "throw", "throw"}, "169.254.7.7", "127.0.0.1", 3},
      {"loopback host name refused", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "127.0.0.1", "127.0.0.1", 3},
      {"host name lookup fails", {"throw", "throw", "throw"}, "throw", "127.0.0.1", 3},
      {"nothing at all", {"", "", ""}, "", "127.0.0.1", 3},
  };
  for (const auto& c : cases) {
    ScriptedSources scripted{c.probes, c.host};
    EXPECT_EQ(get_local_ip(scripted.sources()), c.expected) << c.name;
    EXPECT_EQ(scripted.probe_calls.size(), c.probes_called) << c.name;
  }
}

TEST(GetLocalIp, ProbesTwoPublicAddressesWithShortTimeoutsThenTheTenNetwork) {
  // With each source failing, the search runs to its end, which makes all three probes and the one
  // host name lookup visible in the recorders.
  ScriptedSources scripted{{"throw", "throw", "throw"}, "throw"};
  EXPECT_EQ(get_local_ip(scripted.sources()), "127.0.0.1");
  ASSERT_EQ(scripted.probe_calls.size(), 3u);
  const auto& calls = scripted.probe_calls;
  EXPECT_TRUE(is_ipv4(calls[0].host));
  EXPECT_EQ(calls[0].port, 80);
  EXPECT_EQ(calls[0].timeout, milliseconds(100));
  EXPECT_TRUE(is_ipv4(calls[1].host));
  EXPECT_NE(calls[1].host, calls[0].host);
  EXPECT_EQ(calls[1].port, 53);
  EXPECT_EQ(calls[1].timeout, milliseconds(100));
  EXPECT_EQ(calls[2].host, "10.255.255.255");
  EXPECT_EQ(calls[2].port, 1);
  // The last probe is passed no timeout at all, which is different from a timeout of zero.
  EXPECT_FALSE(calls[2].timeout.has_value());
  EXPECT_EQ(scripted.host_calls, 1);
}

// An AddressSources with neither function set must not be called through; the search skips to
// loopback.
TEST(GetLocalIp, MissingSourcesFallBackToLoopback) { EXPECT_EQ(get_local_ip(AddressSources{}), "127.0.0.1"); }

TEST(GetLocalIp, SystemProbeReadsTheAddressTheSystemPicks) {
  const auto& system = system_address_sources();
  EXPECT_EQ(system.udp_local_address("127.0.0.1", 9, milliseconds(100)), "127.0.0.1");
  EXPECT_THROW(system.udp_local_address("not-an-address", 9, std::nullopt), std::invalid_argument);
  // Which address comes back depends on the machine, so the test asks just for a well-formed IPv4
  // text.
  EXPECT_TRUE(is_ipv4(get_local_ip()));
}

}  // namespace
}  // namespace kov::net
