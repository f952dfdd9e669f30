#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "provider/claude/bridge/messages.hpp"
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
/// The bridge listens only while a turn needs it (see listen()), and any local program may
/// connect to it, so a connection that has not said hello costs little and lasts little: its
/// hello must come within kHelloDeadline and fit in kMaxHello bytes, and of the connections
/// still waiting for theirs only the newest kMaxWaitingHellos are kept (the oldest is closed).
///
/// The listener and every accepted socket are close-on-exec, so that no turn's process holds
/// them. The bridge serves until stop(); its tasks keep it alive until they end.
class ClaudeMcpBridge : public std::enable_shared_from_this<ClaudeMcpBridge> {
 public:
  /// The MCP server's name in Claude Code's configuration and the one tool it offers.
  static constexpr std::string_view kServerName = "zv";
  static constexpr std::string_view kToolName = "permission_prompt";
  /// How long a connection may take to say hello, and how long its hello line may be.
  static constexpr std::chrono::milliseconds kHelloDeadline{2000};
  static constexpr std::size_t kMaxHello = 4096;
  /// The most connections that wait for their hello at one time.
  static constexpr std::size_t kMaxWaitingHellos = 8;

  /// Keeps the bridge listening while it lives (see listen()).
  class Listening {
   public:
    explicit Listening(std::shared_ptr<ClaudeMcpBridge> bridge) : bridge_(std::move(bridge)) {}
    Listening(Listening&&) noexcept = default;
    Listening& operator=(Listening&&) noexcept = default;
    ~Listening() {
      if (bridge_) bridge_->release();
    }

   private:
    std::shared_ptr<ClaudeMcpBridge> bridge_;  ///< empty once moved from
  };

  /// The bridge, not listening yet; it accepts on `ex` while listen() holds it open.
  /// `command` is the executable Claude Code runs as "<command> mcp".
  static Result<std::shared_ptr<ClaudeMcpBridge>> start(boost::asio::any_io_executor ex,
                                                        std::string command, EventSender events);

  ClaudeMcpBridge(const ClaudeMcpBridge&) = delete;
  ClaudeMcpBridge& operator=(const ClaudeMcpBridge&) = delete;

  /// Listens on 127.0.0.1 at a port the system chooses, unless it already listens for another
  /// holder, until the last Listening is gone; then the listener and the connections still
  /// waiting for their hello are closed (connections that said hello go on). An error when the
  /// listener cannot be opened, or after stop().
  Result<Listening> listen();

  /// {"mcpServers": {"zv": {"args": ["mcp"], "command", "env": {"ZV_MCP_BRIDGE",
  /// "ZV_MCP_TOKEN", "ZV_THREAD_ID", "ZV_TURN_ID"}}}} for one turn, with the port of the
  /// current listener: build it while holding a Listening.
  Json build_mcp_config(std::string_view thread_id, std::string_view turn_id) const;

  /// "mcp__zv__permission_prompt": the tool's name for "--permission-prompt-tool".
  static std::string permission_tool();

  /// Answers approval `id` with the remote `answer` (see map_permission_decision); an unknown
  /// or answered id is ignored. When the approval's connection is gone the turn gets
  /// "claude/error" "permission bridge disconnected".
  void resolve(std::uint64_t id, const Json& answer);

  /// Closes the listener for good; connections that said hello go on until their peers close
  /// them.
  void stop();

  /// The port of the current listener; 0 while the bridge does not listen.
  std::uint16_t port() const { return port_.load(); }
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

  /// A connection that has not said hello yet, closed on its own strand when evicted.
  struct Waiting {
    std::uint64_t id;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::weak_ptr<boost::asio::ip::tcp::socket> socket;
  };

  ClaudeMcpBridge(boost::asio::any_io_executor ex, std::string command, EventSender events);

  /// Drops a Listening: the last one closes the listener.
  void release();
  /// Closes the listener and the connections waiting for their hello; under listen_mutex_.
  void close_listener();
  /// Registers a connection that `from` accepted and that waits for its hello, closing the
  /// oldest beyond the limit; false (nothing registered) when `from` is no longer the listener.
  bool add_waiting(Waiting waiting, const std::shared_ptr<boost::asio::ip::tcp::acceptor>& from);
  /// Forgets a connection that said hello or failed to.
  void remove_waiting(std::uint64_t id);
  static void close_waiting(const Waiting& waiting);

  static boost::asio::awaitable<void> accept_loop(
      std::shared_ptr<ClaudeMcpBridge> self,
      std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  static boost::asio::awaitable<void> serve(std::shared_ptr<ClaudeMcpBridge> self,
                                            std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                            std::uint64_t id);
  void emit_permission_request(const std::string& connection_id, bridge::PermissionRequest request);
  void report_disconnected(std::string_view thread_id, std::string_view turn_id) const;
  /// Whether `token` is the bridge's, compared in time independent of where they differ.
  bool token_matches(std::string_view token) const;

  const boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand_;
  std::mutex listen_mutex_;                                   // guards the four members below
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // used only on accept_strand_
  std::size_t listeners_ = 0;                                 // the Listenings alive
  bool stopped_ = false;
  std::deque<Waiting> waiting_;  // oldest first
  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint64_t> next_connection_{1};
  const std::string token_;
  const std::string command_;
  const EventSender events_;
  runtime::ConcurrentMap<std::string, Connection> connections_;
  conversation::PendingApprovals<Pending> pending_;
};

}  // namespace zorvane::provider::claude
