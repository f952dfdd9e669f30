// The real zv under pressure from its peers: a relay that stops reading, an app-server that
// stops reading, slow workspace requests, odd request ids, oversized replies and deeply nested
// messages. It keeps serving, and what it holds stays bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

/// The live children of process `pid`, from every one of its threads.
std::vector<int> children_of(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (int child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

/// A request for `count` agent-message deltas of `size` bytes each from the fake app-server.
json flood(std::uint64_t id, int count, std::size_t size) {
  return {{"id", id},
          {"method", "fake/flood"},
          {"params",
           {{"count", count},
            {"method", "item/agentMessage/delta"},
            {"template", {{"delta", std::string(size, 'x')}}}}}};
}

/// The agent as the other tests have it, with a way to send a message written by hand.
class PressureTest : public AgentTest {
 protected:
  /// Seals `text` as it is and sends it, as the remote interface would.
  void send_text(const std::string& text) {
    relay_.command({{"cmd", "send"}, {"plaintext", text}});
  }
};

TEST_F(AgentTest, RelayThatStopsReadingIsLeftAfterTheKeepAlivePeriod) {
  start({.env = {{"ZORVANE_RELAY_KEEPALIVE_MS", "1000"}}});
  const auto first = connected().at("conn");
  // The relay keeps sending, so the connection is not silent; it only stops reading.
  relay_.command({{"cmd", "stall"}, {"conn", first}, {"tickMs", 100}});
  send(flood(1, 4000, 4000));
  const auto next = connected(20s);
  ASSERT_TRUE(next.contains("conn")) << zv_->err();
  EXPECT_NE(next.at("conn"), first);
  EXPECT_EQ(call({{"id", 2}, {"method", "thread/list"}}).at("value").at("id"), 2);
}

TEST_F(AgentTest, OutgoingQueueIsBoundedAndTheConnectionIsLeftWhenItIsFull) {
  // A minute of keep-alive: the connection can only end this soon through the bound.
  start(
      {.env = {{"ZORVANE_RELAY_KEEPALIVE_MS", "60000"}, {"ZORVANE_RELAY_QUEUE_BYTES", "2097152"}}});
  const auto first = connected().at("conn");
  relay_.command({{"cmd", "stall"}, {"conn", first}, {"tickMs", 100}});
  // About 32 MB of events towards a relay that takes none of them: more than the sockets'
  // buffers and the bound together.
  send(flood(1, 8000, 4000));
  const auto next = connected(30s);
  ASSERT_TRUE(next.contains("conn")) << zv_->err();
  EXPECT_NE(next.at("conn"), first);
  EXPECT_EQ(call({{"id", 2}, {"method", "thread/list"}}).at("value").at("id"), 2);
}

TEST_F(AgentTest, AppServerThatDoesNotReadHoldsUpNeitherTheReaderNorTheOrder) {
  start();
  connected();
  EXPECT_EQ(call({{"id", 1}, {"method", "thread/list"}}).at("value").at("id"), 1);
  const auto children = children_of(zv_->pid());
  ASSERT_EQ(children.size(), 1u);
  const int app_server = children[0];
  ASSERT_EQ(::kill(app_server, SIGSTOP), 0);
  // Far more than a pipe holds.
  for (int i = 0; i < 4; ++i) {
    send({{"method", "fake/note"}, {"params", {{"n", i}, {"text", std::string(100000, 'n')}}}});
  }
  send({{"id", 77}, {"result", {{"decision", "accept"}}}});
  home_.write("note.txt", "still here");
  const auto read =
      call({{"id", 2},
            {"method", "fs/read"},
            {"params", {{"path", std::filesystem::canonical(home_.path() / "note.txt")}}}});
  EXPECT_EQ(read.at("value").at("result").at("content"), "still here") << read.dump();
  ASSERT_EQ(::kill(app_server, SIGCONT), 0);
  std::vector<json> order;
  std::uint64_t id = 10;
  wait_until([&] {
    const auto received =
        call({{"id", ++id}, {"method", "fake/received"}}).at("value").at("result").at("lines");
    order.clear();
    for (const auto& line : received) {
      const auto value = json::parse(line.get<std::string>());
      if (value.value("method", "") == "fake/note") order.push_back(value.at("params").at("n"));
      if (value.contains("result")) order.push_back(value.at("id"));
    }
    return order.size() >= 5;
  });
  EXPECT_EQ(order, (std::vector<json>{0, 1, 2, 3, 77}));
  EXPECT_EQ(count_of(zv_->err(), "connected to relay"), 1u);
}

TEST_F(AgentTest, SlowCommitHookHoldsUpNoOtherRequestAndItsReplyArrives) {
  const auto repo = home_.path() / "repo";
  home_.write("repo/a.txt", "a\n");
  auto git = [&](std::vector<std::string> args) {
    Command c;
    c.argv = {"git", "-C", repo.string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env["HOME"] = home_.path().string();
    ASSERT_EQ(run(c).exit_code, 0);
  };
  git({"init", "-q"});
  git({"config", "user.email", "e2e@example.invalid"});
  git({"config", "user.name", "E2E"});
  git({"add", "-A"});
  const auto marker = home_.path() / "hook-ran";
  const auto hook = home_.write("repo/.git/hooks/pre-commit",
                                "#!/bin/sh\nsleep 4\ntouch '" + marker.string() + "'\n");
  ::chmod(hook.c_str(), 0755);
  start();
  connected();
  const auto root = std::filesystem::canonical(repo).string();
  send(
      {{"id", 10}, {"method", "fs/git/commit"}, {"params", {{"path", root}, {"message", "slow"}}}});
  // A git request waits for the one before it; reads do not.
  send({{"id", 13}, {"method", "fs/git/changed"}, {"params", {{"path", root}}}});
  const auto read =
      call({{"id", 11}, {"method", "fs/read"}, {"params", {{"path", root + "/a.txt"}}}});
  EXPECT_EQ(read.at("value").at("result").at("content"), "a\n") << read.dump();
  EXPECT_EQ(call({{"id", 12}, {"method", "thread/list"}}).at("value").at("id"), 12);
  // Both were answered while the hook was still running.
  EXPECT_FALSE(std::filesystem::exists(marker));
  const auto commit = reply(10);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(commit.at("value").contains("result")) << commit.dump();
  const auto changed = reply(13);
  EXPECT_EQ(changed.at("value").at("result").at("entries"), json::array()) << changed.dump();
  EXPECT_EQ(count_of(zv_->err(), "connected to relay"), 1u);
}

TEST_F(PressureTest, RequestIdsAreEchoedAsTheyArrived) {
  start();
  connected();
  struct Case {
    std::string id;
    std::string reply;  // the reply's text after the id, for ids that are not request ids
  };
  const std::string refused = R"({"error":{"message":"id must be number"},"id":)";
  const std::vector<std::string> invalid = {
      "18446744073709551616",          "1e3", "1e400", "-0", "1E+2", "1.0", "-5",
      "123456789012345678901234567890"};
  for (const std::string method : {"thread/list", "fs/read"}) {
    for (const auto& id : invalid) {
      SCOPED_TRACE(method + " " + id);
      send_text(R"({"id":)" + id + R"(,"method":")" + method + R"(","params":{}})");
      const auto answer = frame([](const json& o) { return o.at("event") == "rpc"; });
      EXPECT_EQ(answer.at("plaintext"), refused + id + "}");
    }
  }
  send_text(R"({"id":18446744073709551615,"method":"thread/list"})");
  const auto largest = frame([](const json& o) { return o.at("event") == "rpc"; });
  EXPECT_NE(largest.at("plaintext").get<std::string>().find(R"("id":18446744073709551615,)"),
            std::string::npos)
      << largest.dump();
}

TEST_F(AgentTest, ReplyLargerThanAFrameBecomesAnErrorThatSaysWhy) {
  // About 30 000 entries of some 600 bytes: a listing of about 18 MB.
  const auto dir = home_.path() / "many";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 30000; ++i) {
    std::ostringstream name;
    name << std::string(200, 'f') << i;
    std::ofstream(dir / name.str()).put('x');
  }
  start();
  connected();
  const auto root = std::filesystem::canonical(dir).string();
  const auto listed = call({{"id", 5}, {"method", "fs/list"}, {"params", {{"path", root}}}});
  const auto& value = listed.at("value");
  ASSERT_TRUE(value.contains("error")) << "a reply of " << listed.dump().size() << " bytes";
  const std::string message = value.at("error").at("message");
  EXPECT_EQ(message.rfind("reply too large: ", 0), 0u) << message;
  EXPECT_NE(message.find("16777216-byte frame limit"), std::string::npos) << message;
  // The connection stays and serves the next request.
  EXPECT_EQ(call({{"id", 6}, {"method", "thread/list"}}).at("value").at("id"), 6);
  EXPECT_EQ(count_of(zv_->err(), "connected to relay"), 1u);
}

TEST_F(PressureTest, DeeplyNestedMessagesAreDroppedAndTheAgentStaysUp) {
  start();
  connected();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> messages = {
      R"({"id":1,"method":"thread/list","params":)" + deep + "}",
      R"({"method":"turn/interrupt","params":)" + deep + "}",
      R"({"id":77,"result":)" + deep + "}",
      R"({"id":)" + deep + R"(,"method":"thread/list"})",
      R"({"id":2,"method":"fs/list","params":)" + deep + "}",
  };
  std::uint64_t next = 100;
  for (const auto& text : messages) {
    SCOPED_TRACE(text.substr(0, 40));
    send_text(text);
    EXPECT_EQ(call({{"id", ++next}, {"method", "thread/list"}}).at("value").at("id"), next);
  }
  // None of them got a reply: the first reply after each was that of the next request.
  EXPECT_FALSE(relay_.wait_report(
      [](const json& r) {
        return r.at("type") == "frame" &&
               r.value("opened", json::object()).value("event", "") == "rpc";
      },
      0ms));
  EXPECT_EQ(count_of(zv_->err(), "connected to relay"), 1u);
}

}  // namespace
}  // namespace zorvane::test
