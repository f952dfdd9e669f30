#include "bin/zorvane/fs/git_run.hpp"

#include "runtime/utf8.hpp"

namespace zorvane::fs {

boost::asio::awaitable<Result<runtime::Captured>> run_git(
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  // An argument cannot carry a NUL byte; cutting it there would run another command.
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos)
      co_return Error::from(std::make_error_code(std::errc::invalid_argument));
  }
  runtime::ProcessSpec command;
  command.program = "git";
  command.args = std::move(args);
  command.env = std::move(env);
  command.stdin_mode = runtime::Stdio::Null;
  co_return co_await runtime::run_captured(std::move(command));
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(runtime::trim(runtime::utf8_lossy(bytes)));
}

}  // namespace zorvane::fs
