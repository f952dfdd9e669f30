#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "provider/conversation/approvals.hpp"
#include "provider/provider.hpp"
#include "runtime/concurrent_map.hpp"
#include "runtime/queue.hpp"

namespace zorvane::provider::claude {

/// The loopback TCP server through which the `zv mcp` processes that Claude Code starts hand
/// their permission prompts to this agent. Each connection opens with a hello that carries
/// the bridge's token and the turn it serves; its "permission_request" lines become
/// "claude/approval" server requests on `events`, and resolve() sends the remote decision
/// back as a "permission_response" line. Every message is one compact JSON line.
///
/// The listener and every accepted socket are close-on-exec, so that no turn's process holds
/// them. The bridge serves until stop(); its tasks keep it alive until they end.
class ClaudeMcpBridge : public std::enable_shared_from_this<ClaudeMcpBridge> {
 public:
  /// The MCP server's name in Claude Code's configuration and the one tool it offers.
  static constexpr std::string_view kServerName = "zv";
  static constexpr std::string_view kToolName = "permission_prompt";

  /// Listens on 127.0.0.1 at a port the system chooses and starts accepting on `ex`.
  /// `command` is the executable Claude Code runs as "<command> mcp".
  static Result<std::shared_ptr<ClaudeMcpBridge>> start(boost::asio::any_io_executor ex,
                                                        std::string command, EventSender events);

  ClaudeMcpBridge(const ClaudeMcpBridge&) = delete;
  ClaudeMcpBridge& operator=(const ClaudeMcpBridge&) = delete;

  /// {"mcpServers": {"zv": {"args": ["mcp"], "command", "env": {"ZV_MCP_BRIDGE",
  /// "ZV_MCP_TOKEN", "ZV_THREAD_ID", "ZV_TURN_ID"}}}} for one turn.
  Json build_mcp_config(std::string_view thread_id, std::string_view turn_id) const;

  /// "mcp__zv__permission_prompt": the tool's name for "--permission-prompt-tool".
  static std::string permission_tool();

  /// Answers approval `id` with the remote `answer` (see map_permission_decision); an unknown
  /// or answered id is ignored. When the approval's connection is gone the turn gets
  /// "claude/error" "permission bridge disconnected".
  void resolve(std::uint64_t id, const Json& answer);

  /// Closes the listener; connections already made go on until their peers close them.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  struct Connection {
    std::string thread_id;
    std::string turn_id;
    runtime::QueueSender<Json> outgoing;  ///< lines for the connection's writer
  };
  struct Pending {
    std::string connection_id;
    std::string request_id;  ///< the MCP request id, as text
    std::string thread_id;
    std::string turn_id;
    Json arguments;
  };

  ClaudeMcpBridge(boost::asio::any_io_executor ex, boost::asio::ip::tcp::acceptor acceptor,
                  std::string command, EventSender events);

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<ClaudeMcpBridge> self);
  static boost::asio::awaitable<void> serve(std::shared_ptr<ClaudeMcpBridge> self, int fd);
  void emit_permission_request(const std::string& connection_id, const Json& message);
  void report_disconnected(std::string_view thread_id, std::string_view turn_id) const;
  /// Whether `token` is the bridge's, compared in time independent of where they differ.
  bool token_matches(std::string_view token) const;

  const boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;  // used only on accept_strand_
  const std::uint16_t port_;
  const std::string token_;
  const std::string command_;
  const EventSender events_;
  runtime::ConcurrentMap<std::string, Connection> connections_;
  conversation::PendingApprovals<Pending> pending_;
};

}  // namespace zorvane::provider::claude
