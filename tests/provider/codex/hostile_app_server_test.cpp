// The real zv, connected to the fake relay, in front of a fake app-server whose output is
// hostile: lines nested too deep, lines longer than the limit, output without line feeds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;

/// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

using HostileAppServerTest = AgentTest;

TEST_F(HostileAppServerTest, UnreadableLinesBecomeParseErrorsAndTheNextCallIsAnswered) {
  start();
  connected();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  constexpr std::size_t kLong = std::size_t{20} << 20;
  struct Case {
    std::string name;
    json request;
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"100 000 nested arrays",
       {{"id", 10}, {"method", "fake/emit"}, {"params", {{"raw", {deep}}}}},
       deep,
       "parse error at byte 512: "},
      {"a line of 20 MiB",
       {{"id", 11}, {"method", "fake/noise"}, {"params", {{"bytes", kLong}}}},
       std::string(4096, 'a'),
       "line of 20971520 bytes is longer than the limit of 16777216 bytes"},
  };
  int next_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = call(c.request);
    EXPECT_TRUE(answer.at("value").contains("result")) << answer.dump().substr(0, 300);
    const json event = frame([](const json& o) {
      return o.at("event") == "codex" && o.at("value").value("kind", "") == "parse_error";
    });
    ASSERT_TRUE(event.contains("value"));
    EXPECT_EQ(event.at("value").at("raw"), c.raw);
    EXPECT_EQ(event.at("value").at("error").get<std::string>().rfind(c.error, 0), 0u)
        << event.at("value").at("error");
    const json later = call({{"id", ++next_id}, {"method", "thread/list"}, {"params", {{"n", 1}}}});
    EXPECT_EQ(later.at("value").at("result").at("echo").at("params"), (json{{"n", 1}}));
  }
}

TEST_F(HostileAppServerTest, OutputWithoutLineFeedsDoesNotGrowTheAgent) {
  start();
  connected();
  const long before = status_kib(zv_->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  constexpr std::size_t kNoise = std::size_t{256} << 20;
  const json answer = [&] {
    send({{"id", 12}, {"method", "fake/noise"}, {"params", {{"bytes", kNoise}}}});
    return frame(
        [](const json& o) {
          return o.at("event") == "rpc" && o.at("value").value("id", json()) == 12;
        },
        120s);
  }();
  EXPECT_EQ(answer.at("value").at("result"), (json{{"bytes", kNoise}}));
  const long peak = status_kib(zv_->pid(), "VmHWM");
  // Only the limit (16 MiB) and one read are ever held of a line, not the 256 MiB.
  EXPECT_LT(peak - before, 128 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
}

TEST_F(HostileAppServerTest, CallsBeyondTheBoundGetAnErrorReplyAndHeldOnesAreAnsweredLater) {
  start();
  connected();
  constexpr int kHeld = 1024;
  for (int i = 0; i < kHeld; ++i) {
    send({{"id", 1000 + i}, {"method", "fake/hold"}, {"params", {{"n", i}}}});
  }
  // The held calls take their places as the agent reads them: the first refusal shows all
  // are taken.
  json refused;
  for (int id = 5000; id < 6000 && refused.is_null(); ++id) {
    const json answer = call({{"id", id}, {"method", "fake/ping"}});
    if (answer.at("value").contains("error")) refused = answer.at("value");
  }
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused.at("error"),
            (json{{"message", "too many requests waiting for the app-server (at most 1024)"}}));
  send({{"method", "fake/release"}});
  for (int i = 0; i < kHeld; i += 97) {
    EXPECT_EQ(reply(1000 + i).at("value").at("result"), (json{{"released", {{"n", i}}}}));
  }
  const json later = call({{"id", 7000}, {"method", "thread/list"}});
  EXPECT_TRUE(later.at("value").contains("result")) << later.dump();
}

}  // namespace
}  // namespace zorvane::test
