// `zv mcp` as Claude Code sees it (JSON-RPC lines on its standard streams) and as the agent's
// bridge sees it (a hello, then permission requests, on a loopback connection).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "tests/support/line_socket.hpp"
#include "tests/support/process.hpp"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using runtime::Json;

constexpr auto kLimit = 20s;

using Env = std::map<std::string, std::optional<std::string>>;

/// `zv mcp` in an environment of `env` alone.
Command mcp_command(Env env) {
  Command command;
  command.argv = {ZV_BINARY, "mcp", "ignored"};
  command.clear_env = true;
  command.env = std::move(env);
  return command;
}

std::string bridge_address(const LineListener& bridge) {
  return "127.0.0.1:" + std::to_string(bridge.port());
}

/// A running `zv mcp` and its accepted bridge connection, hello read.
struct Session {
  explicit Session(Env env = {})
      : mcp(mcp_command([&] {
          env["ZV_MCP_BRIDGE"] = bridge_address(bridge);
          return env;
        }())),
        connection(bridge.accept(kLimit)) {
    if (!connection) ADD_FAILURE() << "zv mcp did not connect: " << mcp.err();
    if (connection) hello = connection->read_line(kLimit);
  }

  void send(const std::string& line) { EXPECT_TRUE(mcp.write_stdin(line + "\n")); }
  std::optional<std::string> reply() { return mcp.read_line(kLimit); }
  std::optional<std::string> forwarded() { return connection->read_line(kLimit); }
  void answer(const std::string& request_id, const Json& payload) {
    const Json message{
        {"payload", payload}, {"requestId", request_id}, {"type", "permission_response"}};
    EXPECT_TRUE(connection->send_line(message.dump()));
  }

  LineListener bridge;
  Spawned mcp;
  std::optional<LineSocket> connection;
  std::optional<std::string> hello;
};

/// The reply to "tools/call" `id` whose text content is `decision`.
std::string decision_reply(const Json& id, const Json& decision) {
  return Json{
      {"id", id},
      {"jsonrpc", "2.0"},
      {"result", {{"content", Json::array({{{"text", decision.dump()}, {"type", "text"}}})}}}}
      .dump();
}

TEST(McpServer, HelloCarriesTheTurnFromTheEnvironment) {
  struct Case {
    Env env;
    const char* hello;
  };
  const std::vector<Case> cases = {
      {{{"ZV_MCP_TOKEN", "tok"}, {"ZV_THREAD_ID", "th"}, {"ZV_TURN_ID", "turn-1-1"}},
       R"({"threadId":"th","token":"tok","turnId":"turn-1-1","type":"hello"})"},
      {{}, R"({"threadId":"-","token":"","turnId":"-","type":"hello"})"},
      {{{"ZV_THREAD_ID", "\xff"}, {"ZV_TURN_ID", "t"}},
       R"({"threadId":"-","token":"","turnId":"t","type":"hello"})"},
  };
  for (const Case& c : cases) {
    Session session(c.env);
    EXPECT_EQ(session.hello, c.hello);
  }
}

TEST(McpServer, AnswersTheHandshakeAndRefusesUnknownMethods) {
  Session session;
  session.send(R"({"jsonrpc":"2.0","id":"d-1","method":"server/discover"})");
  EXPECT_EQ(session.reply(),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":"d-1","jsonrpc":"2.0"})");
  session.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099"}})");
  EXPECT_EQ(session.reply(),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"name":"zv-permission-bridge",)"
            R"("version":"0.1.0"}}})");
  // Neither a notification, nor a line that is not JSON, nor a blank line gets a reply.
  session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  session.send(R"({"method":"initialize"})");
  session.send("not json");
  session.send("   ");
  session.send(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(session.reply(),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":)"
            R"("Approve or deny Claude Code permission prompts.","inputSchema":)"
            R"({"additionalProperties":true,"type":"object"},"name":"permission_prompt"}]}})");
  session.send(R"({"id":2,"method":"shutdown"})");
  EXPECT_EQ(session.reply(), R"({"id":2,"jsonrpc":"2.0","result":null})");
  session.send(R"({"id":null,"method":5})");
  EXPECT_EQ(session.reply(),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})");
  session.mcp.close_stdin();
  EXPECT_EQ(session.mcp.wait(kLimit).exit_code, 0);
}

TEST(McpServer, ToolCallsWaitForTheirOwnDecisionsAndLongLinesPassWhole) {
  Session session;
  const Json long_arguments{{"input", {{"command", std::string(20000, 'x')}}},
                            {"tool_name", "Bash"}};
  session.send(
      Json{{"id", 7}, {"method", "tools/call"}, {"params", {{"arguments", long_arguments}}}}
          .dump());
  EXPECT_EQ(session.forwarded(), Json({{"arguments", long_arguments},
                                       {"requestId", "7"},
                                       {"toolName", "permission_prompt"},
                                       {"type", "permission_request"}})
                                     .dump());
  session.send(R"({"id":"abc","method":"tools/call","params":{"name":"other","arguments":{}}})");
  EXPECT_EQ(session.forwarded(),
            R"({"arguments":{},"requestId":"abc","toolName":"other","type":"permission_request"})");
  // Ids that are neither text nor number are ignored.
  session.send(R"({"id":null,"method":"tools/call","params":{}})");
  session.send(R"({"id":[1],"method":"tools/call","params":{}})");
  session.send(R"({"id":8,"method":"tools/call"})");
  EXPECT_EQ(
      session.forwarded(),
      R"({"arguments":null,"requestId":"8","toolName":"permission_prompt","type":"permission_request"})");

  const Json long_denial{{"behavior", "deny"}, {"message", std::string(20000, 'y')}};
  session.answer("abc", long_denial);
  EXPECT_EQ(session.reply(), decision_reply("abc", long_denial));
  session.answer("unknown", {{"behavior", "allow"}});
  session.answer("7", {{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}});
  EXPECT_EQ(session.reply(),
            decision_reply(7, {{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}));
  session.answer("8", {{"message", "Denied by user"}, {"behavior", "deny"}});
  EXPECT_EQ(session.reply(),
            R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":)"
            R"("{\"behavior\":\"deny\",\"message\":\"Denied by user\"}","type":"text"}]}})");
}

TEST(McpServer, ALostBridgeDeniesTheWaitingAndEveryLaterCall) {
  Session session;
  session.send(R"({"id":1,"method":"tools/call","params":{"arguments":{}}})");
  ASSERT_TRUE(session.forwarded().has_value());
  session.connection->close();
  const Json denied{{"behavior", "deny"}, {"message", "permission bridge disconnected"}};
  EXPECT_EQ(session.reply(), decision_reply(1, denied));
  session.send(R"({"id":"2","method":"tools/call","params":{"arguments":{}}})");
  EXPECT_EQ(session.reply(), decision_reply("2", denied));
  session.mcp.close_stdin();
  EXPECT_EQ(session.mcp.wait(kLimit).exit_code, 0);
}

TEST(McpServer, TheEndOfInputStillDeliversWhatWasQueued) {
  Session session;
  session.send(R"({"id":1,"method":"tools/call","params":{"arguments":{"last":true}}})");
  session.mcp.close_stdin();
  EXPECT_EQ(
      session.forwarded(),
      R"({"arguments":{"last":true},"requestId":"1","toolName":"permission_prompt","type":"permission_request"})");
  EXPECT_EQ(session.forwarded(), std::nullopt);
  EXPECT_TRUE(session.connection->at_end());
  EXPECT_EQ(session.mcp.wait(kLimit).exit_code, 0);
}

TEST(McpServer, FailsWithoutABridgeToReach) {
  const Outcome missing = run(mcp_command({}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: ZV_MCP_BRIDGE is required\n");
  std::string closed;
  {
    const LineListener gone;
    closed = bridge_address(gone);
  }
  const Outcome refused = run(mcp_command({{"ZV_MCP_BRIDGE", closed}}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
  EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace zorvane::test
