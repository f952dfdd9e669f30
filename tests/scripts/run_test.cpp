// scripts/run as the README gives it, with a temporary home and relay data directory: it starts
// zv-relay and zv, the agent connects, a console signs in with the printed link and reaches the
// agent; Ctrl-C stops both; the second run keeps the agent's identity and the relay's data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/fakes/codex_app_server/fake_codex.hpp"
#include "tests/fakes/relay_client/relay_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

/// Connects to 127.0.0.1:`port`, or binds a free port when `port` is 0; the port, or 0.
int probe(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int result = 0;
  if (port == 0) {
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      result = ntohs(addr.sin_port);
    }
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    result = port;
  }
  ::close(fd);
  return result;
}

class RunScriptTest : public ::testing::Test {
 protected:
  RunScriptTest() : port_(probe(0)) { write_fake_codex(home_, "bin/codex"); }

  /// scripts/run with no arguments, as a user would start it.
  std::unique_ptr<Spawned> start() {
    Command command;
    command.argv = {ZV_SOURCE_DIR "/scripts/run"};
    command.clear_env = true;
    command.env["PATH"] = (home_.path() / "bin").string() + ":" + std::getenv("PATH");
    command.env["HOME"] = home_.path().string();
    command.env["USER"] = "tester";
    command.env["ZV_SKIP_BUILD"] = "1";
    command.env["ZV_BUILD_DIR"] = ZV_BUILD_DIR;
    command.env["ZV_RELAY_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    command.env["ZV_RELAY_DATA_DIR"] = (home_.path() / "relay-data").string();
    command.env["ZORVANE_NO_OPEN"] = "1";
    command.env["CODEX_HOME"] = (home_.path() / "codex-home").string();
    command.cwd = home_.path();
    return std::make_unique<Spawned>(command);
  }

  /// Reads the script's output up to the connect URL; the lines read.
  std::vector<std::string> read_start(Spawned& run) {
    std::vector<std::string> lines;
    while (auto line = run.read_line(30s)) {
      lines.push_back(*line);
      if (line->find("/?agentId=") != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no connect URL; output so far:\n"
                  << testing::PrintToString(lines) << run.err();
    return lines;
  }

  static std::optional<std::string> find(const std::vector<std::string>& lines,
                                         const std::regex& re) {
    for (const auto& line : lines) {
      std::smatch m;
      if (std::regex_search(line, m, re)) return m[1];
    }
    return std::nullopt;
  }

  /// Signs in with the printed link, waits for the agent and has it answer a request.
  void console_reaches_agent(const std::vector<std::string>& lines) {
    const auto code = find(
        lines, std::regex(R"(Console sign-in link \(one-time\): http://\S+/signin\?code=(\S+))"));
    const auto agent_id = find(lines, std::regex(R"(^Agent ID: (\S+))"));
    const auto key = find(lines, std::regex(R"(^Pairing Key: (\S+))"));
    ASSERT_TRUE(code && agent_id && key) << testing::PrintToString(lines);
    RelayClient console("http://127.0.0.1:" + std::to_string(port_));
    const auto cookie = console.sign_in(*code);
    bool online = false;
    for (int i = 0; i < 100 && !online; ++i) {
      const auto agents =
          console.http("GET", "/api/agents", {{"Cookie", cookie}}).body.at("agents");
      online = !agents.empty() && agents.at(0).at("online") == true;
      if (!online) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(online) << "the agent did not connect";
    ASSERT_EQ(console
                  .connect("c", "/api/relay?role=console&agentId=" + *agent_id,
                           {{"Cookie", cookie}}, *key)
                  .at("type"),
              "open");
    console.send("c", {{"id", 1}, {"method", "thread/list"}, {"params", json::object()}},
                 {{"scope", "user"}});
    const auto reply =
        console.opened("c", [](const json& o) { return o.at("value").value("id", 0) == 1; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("value").at("result").at("echo").at("method"), "thread/list");
    agent_ids_.push_back(*agent_id);
  }

  /// Ctrl-C in the terminal: SIGINT to the script's process group.
  void interrupt(Spawned& run) {
    ::kill(-run.pid(), SIGINT);
    const auto outcome = run.wait(20s);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(probe(port_), 0) << "the relay still listens";
  }

  TempDir home_;
  int port_;
  std::vector<std::string> agent_ids_;
};

TEST_F(RunScriptTest, StartsTheRelayAndTheAgentAndKeepsThemAcrossRuns) {
  // A log an earlier run left readable by others.
  const auto log = home_.write(".local/state/zv-relay.log", "an earlier run\n");
  ::chmod(log.c_str(), 0644);
  auto first = start();
  const auto lines = read_start(*first);
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the relay's log is readable by others";
  const auto logged = find(read_lines(log), std::regex(R"(http://\S+/signin\?code=(\S+))"));
  ASSERT_TRUE(logged) << "the relay's first-start link";
  EXPECT_EQ(RelayClient("http://127.0.0.1:" + std::to_string(port_))
                .http("POST", "/api/signin", {}, json{{"code", *logged}})
                .status,
            401)
      << "the link in the log still signs in";
  EXPECT_TRUE(find(lines, std::regex("(Started zv-relay on http://127\\.0\\.0\\.1:\\d+)")));
  EXPECT_TRUE(find(lines, std::regex("(Minted an access token)")));
  console_reaches_agent(lines);
  interrupt(*first);

  auto second = start();
  const auto again = read_start(*second);
  EXPECT_FALSE(find(again, std::regex("(Minted)"))) << testing::PrintToString(again);
  console_reaches_agent(again);
  ASSERT_EQ(agent_ids_.size(), 2u);
  EXPECT_EQ(agent_ids_[0], agent_ids_[1]);
  interrupt(*second);
}

}  // namespace
}  // namespace zorvane::test
