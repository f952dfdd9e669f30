/*
 * Answers the mcp activity with an error saying it is not available in this build.
 */
#include "bin/zorvane/pending.hpp"

namespace zorvane::pending {
namespace {

Error not_available(const std::string& activity) {
  return Error(activity + " is not available in this build");
}

}  // namespace

boost::asio::awaitable<Result<void>> run_mcp(std::vector<std::string>) {
  co_return not_available("the MCP bridge server");
}

}  // namespace zorvane::pending
