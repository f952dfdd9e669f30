// The real zv against stalled or hostile peers, hostile repository configuration and prying
// local users: it keeps serving and leaks no secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/bin/zorvane/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(AgentTest, SecretArgumentsAreHiddenFromOtherLocalUsers) {
  start({.extra_args = {"--opencode-password", "opencode-secret-pw"}});
  const auto report = connected();
  EXPECT_EQ(report.at("query").at("token"), kToken)
      << "the agent still uses the token it was given";
  const std::string cmdline = read_file("/proc/" + std::to_string(zv_->pid()) + "/cmdline");
  for (const std::string& secret : {kToken, kPairingKey, std::string("opencode-secret-pw")}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  }
  for (const std::string& kept : {std::string("--token"), std::string("--pairing-key"), kAgentId}) {
    EXPECT_NE(cmdline.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(call({{"id", 1}, {"method", "thread/list"}}).at("value").at("id"), 1)
      << "the pairing key still opens and seals the envelopes";
}

}  // namespace
}  // namespace zorvane::test
