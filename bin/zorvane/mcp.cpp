#include "bin/zorvane/mcp.hpp"

namespace zorvane::mcp {

// Ignores its arguments and always fails, so this build has no MCP bridge.
boost::asio::awaitable<Result<void>> run_mcp(std::vector<std::string>) {
  co_return Error("the MCP bridge server is not available in this build");
}

}  // namespace zorvane::mcp
