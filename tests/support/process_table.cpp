/*
 * Reads the kernel's /proc tables to learn the state, parent and process group of processes a test
 * cannot wait for itself. all_processes runs read_stat on each numeric /proc entry, and the public
 * queries filter that list; has_ended and ends_soon look up a single pid. A zombie counts as
 * ended, since only its parent can reap it.
 */
#include "tests/support/process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace zorvane::test {
namespace {

struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

/// The pid, state, parent and group of `pid` from /proc; nullopt when it is gone.
std::optional<ProcStat> read_stat(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name in parentheses may hold spaces or ')', so the last ')' ends it; for "12 (a)
  // b) S 1 12" the text after ") " is "S 1 12".
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 > text.size()) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  std::istringstream rest(text.substr(paren + 2));
  rest >> stat.state >> stat.ppid >> stat.pgrp;
  return stat;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Skips entries such as "self" that are not pids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = read_stat(std::stoi(name))) out.push_back(*stat);
  }
  return out;
}

}  // namespace

bool has_ended(int pid) {
  const auto stat = read_stat(pid);
  return !stat || stat->state == 'Z';
}

bool ends_soon(int pid) {
  // 1000 polls of 10 ms make the ten seconds; after that the process gets SIGKILL and the result
  // is false.
  for (int i = 0; i < 1000; ++i) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return false;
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
