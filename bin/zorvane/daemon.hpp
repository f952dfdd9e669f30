#pragma once

#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::daemon {

/// The usage text of "zv daemon", byte for byte.
extern const char* const kUsageText;

/// Handles the arguments that follow "daemon".
Result<void> handle_daemon_command(const std::vector<std::string>& args);

Result<void> install_daemon(const std::vector<std::string>& args);
Result<void> uninstall_daemon();
Result<void> status_daemon();
Result<void> logs_daemon(const std::vector<std::string>& args);

}  // namespace zorvane::daemon
