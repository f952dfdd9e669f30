/*
 * Dispatches the "zv daemon" subcommands and prints their usage; each subcommand here returns the
 * same launchd-unavailable error, so only help and an empty argument list succeed.
 */
#include "bin/zorvane/daemon.hpp"

#include <cstdio>

#include "runtime/console.hpp"

namespace zorvane::daemon {
namespace {

// The background service is managed by launchd, which exists on macOS only.
Result<void> no_launchd() {
  return Error("launchd は macOS でのみ利用できます");
}

void print_usage() {
  runtime::print(stdout, kUsageText);
}

}  // namespace

const char* const kUsageText =
    "Usage:\n"
    "  zv daemon install [--token <token>]\n"
    "  zv daemon uninstall\n"
    "  zv daemon status\n"
    "  zv daemon logs [-f|--follow] [-n|--lines <N>]\n"
    "\n"
    "Flags:\n"
    "  zv --daemon-install [--token <token>]\n"
    "  zv --daemon-uninstall\n"
    "  zv --daemon-status\n"
    "  zv --daemon-logs [-f|--follow] [-n|--lines <N>]\n";

Result<void> handle_daemon_command(const std::vector<std::string>& args) {
  if (args.empty()) {
    print_usage();
    return {};
  }
  const std::string& command = args.front();
  // The arguments after the subcommand, passed on to install and logs; uninstall and status take
  // none.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "--help" || command == "help") {
    print_usage();
    return {};
  }
  // Matching is exact and case-sensitive; anything else falls through to the unknown-command error
  // that names it.
  if (command == "install") return install_daemon(rest);
  if (command == "uninstall") return uninstall_daemon();
  if (command == "status") return status_daemon();
  if (command == "logs") return logs_daemon(rest);
  return Error("unknown daemon command: " + command);
}

// Arguments such as --token are not read; the call fails before any of them matters.
Result<void> install_daemon(const std::vector<std::string>&) {
  return no_launchd();
}
Result<void> uninstall_daemon() {
  return no_launchd();
}
Result<void> status_daemon() {
  return no_launchd();
}
Result<void> logs_daemon(const std::vector<std::string>&) {
  return no_launchd();
}

}  // namespace zorvane::daemon
