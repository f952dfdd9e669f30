#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::app {

/// The help text of "zv --help", byte for byte; its provider parts come from the provider table.
std::string help_text();

/// Runs the process: builds the runtime, runs `run`, prints a failure as "Error: ...".
/// Returns the exit status.
int main_entry(int argc, char** argv);

/// The top-level task: routes the arguments (without the program name) to one activity.
boost::asio::awaitable<Result<void>> run(std::vector<std::string> args);

/// The normal start: configuration, login when no token, save, register, run loop.
boost::asio::awaitable<Result<void>> run_agent(std::vector<std::string> args);

}  // namespace zorvane::app
