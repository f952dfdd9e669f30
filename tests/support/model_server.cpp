#include "tests/support/model_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorvane::test {

namespace {

Command server_command(const std::string& script,
                       std::map<std::string, std::optional<std::string>> env) {
  Command command;
  command.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/fakes/model_server/" + script};
  command.env = std::move(env);
  return command;
}

struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

/// Every process's pid, state, parent and group from /proc.
std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string text;
    if (!std::getline(file, text)) continue;
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    ProcStat stat;
    stat.pid = std::stoi(name);
    std::istringstream rest(text.substr(paren + 2));
    rest >> stat.state >> stat.ppid >> stat.pgrp;
    out.push_back(stat);
  }
  return out;
}

}  // namespace

MockModelServer::MockModelServer(const std::string& script,
                                 std::map<std::string, std::optional<std::string>> env)
    : server_(server_command(script, std::move(env))) {
  const std::optional<std::string> first = server_.read_line(std::chrono::seconds(20));
  if (!first) {
    ADD_FAILURE() << script << " did not start: " << server_.err();
    return;
  }
  port_ = runtime::parse_json(*first)->value("port", 0);
}

std::string MockModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::optional<runtime::Json> MockModelServer::next_request(
    const std::function<bool(const runtime::Json&)>& match, std::chrono::milliseconds limit) {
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

std::vector<int> processes_in_group(int pgid) {
  std::vector<int> out;
  for (const ProcStat& p : all_processes()) {
    if (p.pgrp == pgid && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

std::vector<int> own_children() {
  std::vector<int> out;
  for (const ProcStat& p : all_processes()) {
    if (p.ppid == ::getpid() && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

}  // namespace zorvane::test
