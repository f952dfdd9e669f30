// Starts the program named by its arguments through ChildProcess (all standard streams on
// /dev/null), prints the child's pid on a line of its own and waits to be killed.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "runtime/child_process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  boost::asio::io_context io;
  zorvane::runtime::ProcessCommand command;
  command.program = argv[1];
  for (int i = 2; i < argc; ++i) command.args.emplace_back(argv[i]);
  command.stdin_mode = command.stdout_mode = command.stderr_mode = zorvane::runtime::Stdio::Null;
  auto child = zorvane::runtime::ChildProcess::spawn(io.get_executor(), command);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().report().c_str());
    return 1;
  }
  std::printf("%d\n", (*child)->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
