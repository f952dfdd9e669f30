/*
 * Runs a mock model server script under node as a child process through Spawned and reads its
 * stdout as JSON, one object per line. The first line announces the port; next_request reads the
 * later lines, each of which describes a request the server received.
 */
#include "tests/support/model_server.hpp"

#include <gtest/gtest.h>

namespace zorvane::test {

namespace {

// The script path is built under ZV_SOURCE_DIR. A nullopt value in `env` removes that variable
// from the environment the child would otherwise inherit.
Command server_command(const std::string& script,
                       std::map<std::string, std::optional<std::string>> env) {
  Command command;
  command.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/fakes/model_server/" + script};
  command.env = std::move(env);
  return command;
}

}  // namespace

MockModelServer::MockModelServer(const std::string& script,
                                 std::map<std::string, std::optional<std::string>> env)
    : server_(server_command(script, std::move(env))) {
  const std::optional<std::string> first = server_.read_line(std::chrono::seconds(20));
  // If no line arrives within 20 seconds, port_ stays 0 and the server's stderr goes into the
  // failure.
  if (!first) {
    ADD_FAILURE() << script << " did not start: " << server_.err();
    return;
  }
  // A first line without "port" leaves port_ at 0.
  port_ = runtime::parse_json(*first)->value("port", 0);
}

std::string MockModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::optional<runtime::Json> MockModelServer::next_request(
    const std::function<bool(const runtime::Json&)>& match, std::chrono::milliseconds limit) {
  // One deadline covers all reads. Lines that do not parse, or that `match` refuses, are used up
  // and cannot be read again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::optional<std::string> line = server_.read_line(left);
    if (!line) return std::nullopt;
    auto request = runtime::parse_json(*line);
    if (request.ok() && match(*request)) return std::move(*request);
  }
}

}  // namespace zorvane::test
