#pragma once
// One real zv connected to its own fake relay (playing the remote interface with the
// independent Node envelope codec) and running the fake Codex app-server: the fixture of the
// end-to-end relay tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/codex_app_server/fake_codex.hpp"
#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {

using json = nlohmann::json;
inline constexpr auto kWait = std::chrono::seconds(15);
inline const std::string kToken = "tok-3f9a-secret";
inline const std::string kPairingKey = "pairing key e2e";
inline const std::string kAgentId = "agent-e2e-1";
inline const std::string kMachineId = "machine-e2e-1";

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct AgentOptions {
  std::vector<std::string> extra_args = {};
  std::map<std::string, std::optional<std::string>> env = {};
  std::optional<std::string> server = {};  // the fake relay's URL by default
  std::optional<std::string> codex_bin = {};
  /// Leave the agent's standard error unread until Spawned::release_stderr().
  bool hold_stderr = false;
  /// Run the agent under this limit of open files ("ulimit -n").
  std::optional<int> max_open_files = {};
};

inline Command agent_command(const TempDir& home, const std::string& server,
                             const std::string& codex_bin, const AgentOptions& options) {
  const std::string codex_home = (home.path() / "codex").string();
  std::vector<std::string> args = {
      "--server", server,       "--token", kToken,          "--no-open", "--codex-bin",
      codex_bin,  "--agent-id", kAgentId,  "--pairing-key", kPairingKey, "--machine-id",
      kMachineId, "--name",     "e2e box", "--codex-home",  codex_home};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // The fake app-server needs node from the test's own PATH.
  Command command = zv_command(std::move(args), home.path(), std::getenv("PATH"));
  for (const auto& [k, v] : options.env) command.env[k] = v;
  command.cwd = home.path();
  command.hold_stderr = options.hold_stderr;
  if (options.max_open_files) {
    const std::string limit = "ulimit -n " + std::to_string(*options.max_open_files);
    command.argv.insert(command.argv.begin(), {"/bin/sh", "-c", limit + " && exec \"$@\"", "sh"});
  }
  return command;
}

/// One agent connected to its own fake relay.
class AgentTest : public ::testing::Test {
 protected:
  explicit AgentTest(const FakeRelayOptions& relay_options = {}) : relay_(relay_options) {}

  void start(const AgentOptions& options = {}) {
    std::filesystem::create_directories(home_.path() / "codex");
    relay_.command({{"cmd", "key"}, {"key", kPairingKey}});
    const auto command =
        agent_command(home_, options.server.value_or(relay_.url()),
                      options.codex_bin.value_or(write_fake_codex(home_).string()), options);
    zv_ = std::make_unique<Spawned>(command);
  }

  /// Waits for the agent's next connection and returns its report.
  json connected(std::chrono::milliseconds timeout = kWait) {
    auto report =
        relay_.wait_report([](const json& r) { return r.at("type") == "connected"; }, timeout);
    if (!report) {
      ADD_FAILURE() << "the agent did not connect; its standard error:\n" << zv_->err();
      return json::object();
    }
    return *report;
  }

  void send(const json& value, const json& routing = {{"scope", "user"}}) {
    relay_.command({{"cmd", "send"}, {"value", value}, {"routing", routing}});
  }

  /// The next opened frame from the agent that `match` accepts.
  json frame(const std::function<bool(const json& opened)>& match,
             std::chrono::milliseconds timeout = kWait) {
    auto report = relay_.wait_report(
        [&](const json& r) {
          return r.at("type") == "frame" && r.contains("opened") && match(r.at("opened"));
        },
        timeout);
    if (!report) {
      ADD_FAILURE() << "no such frame from the agent; its standard error:\n" << zv_->err();
      return json::object();
    }
    return report->at("opened");
  }

  /// The reply frame ("rpc") whose "id" is `id`.
  json reply(const json& id) {
    return frame([&](const json& o) {
      return o.at("event") == "rpc" && o.at("value").value("id", json()) == id;
    });
  }

  /// Sends a request and returns its opened reply frame.
  json call(const json& request, const json& routing = {{"scope", "user"}}) {
    send(request, routing);
    return reply(request.at("id"));
  }

  /// Makes the fake app-server write these messages on its standard output.
  void emit(std::uint64_t id, const json& messages) {
    const auto answer =
        call({{"id", id}, {"method", "fake/emit"}, {"params", {{"messages", messages}}}});
    ASSERT_EQ(answer.at("value").value("result", json()), json::object()) << answer.dump();
  }

  /// The next provider event forwarded under "codex" whose payload method is `method`.
  json event_with_method(const std::string& method) {
    return frame([&](const json& o) {
      return o.at("event") == "codex" && o.at("value").contains("payload") &&
             o.at("value").at("payload").value("method", json()) == method;
    });
  }

  bool stderr_has(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    return wait_until([&] { return zv_->err().find(text) != std::string::npos; }, timeout);
  }

  json notifications(std::size_t at_least) {
    json found;
    wait_until(
        [&] {
          found = relay_.requests_to("/api/notifications/emit");
          return found.size() >= at_least;
        },
        kWait);
    return found;
  }

  TempDir home_;
  FakeRelay relay_;
  std::unique_ptr<Spawned> zv_;
};

}  // namespace zorvane::test
