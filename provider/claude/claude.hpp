#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::claude {

/// The settings of the Claude Code adapter.
struct ClaudeSettings {
  std::string bin = "claude";                  ///< the executable; looked up on PATH without a '/'
  std::optional<std::string> model;            ///< "--model" when the turn names none
  std::optional<std::string> agent;            ///< "--agent"
  std::optional<std::string> permission_mode;  ///< "--permission-mode"
  std::optional<std::string> settings;         ///< "--settings"
  std::size_t capacity = kEventCapacity;       ///< the event channel's capacity (at least 16)
  /// The executable Claude Code starts as "<mcp_command> mcp" for permission prompts; empty:
  /// this executable.
  std::string mcp_command;
};

/// The adapter that runs "<bin> --print" once per turn on `ex`, with its permission bridge
/// listening on the loopback interface while a turn runs (a failure to listen is that turn's
/// "failed to configure claude MCP: …"). No claude starts until a turn needs it; blank
/// optional values count as not given.
Result<std::shared_ptr<ProviderClient>> create_client(boost::asio::any_io_executor ex,
                                                      ClaudeSettings settings);

}  // namespace zorvane::provider::claude
