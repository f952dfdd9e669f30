#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/limits.hpp"
#include "runtime/result.hpp"

namespace zorvane::zv_relay {

enum class Command {
  Serve,
  Help,
  TokenNew,
  SigninLink,
  UserAdd,
  // Listing and ending what users hold (admin.cpp).
  TokenList,
  TokenRevoke,
  SessionList,
  SessionRevoke,
  AgentList,
  AgentRemove,
  UserList,
  UserRemove,
};

struct Options {
  Command command = Command::Serve;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> tls_cert, tls_key;
  /// Without a trailing "/".
  std::optional<std::string> public_url;
  std::optional<std::filesystem::path> web_root;
  std::chrono::seconds device_code_lifetime{600};
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  std::size_t max_queue_bytes = runtime::kOutboxBytes;
  /// The user an admin command acts for (--user); the owner when unset.
  std::optional<std::string> user;
  /// The name given to "user add".
  std::string new_user;

  // Limits against clients that hold resources without using them.
  /// Time a connection has to send the first byte of each request (and of its TLS handshake).
  std::chrono::seconds first_byte_timeout{5};
  /// Connections open at once in total (nullopt: the descriptor limit less a reserve) and from
  /// one address (an IPv6 /64 counts as one address).
  std::optional<std::size_t> max_connections;
  std::size_t max_connections_per_address = 64;
  /// WebSocket connections (agents and consoles) of one user at once.
  std::size_t max_connections_per_user = 64;
  /// Agents one user may register.
  std::size_t max_agents_per_user = 100;
  /// Device codes waiting for approval at once, across all clients.
  std::size_t max_pending_device_codes = 1000;
  /// A WebSocket whose sending makes no progress for this long is dropped.
  std::chrono::seconds write_timeout{30};
  /// A WebSocket silent this long is dropped; it is pinged after half of it.
  std::chrono::seconds idle_timeout{10};
  /// Bytes of incoming WebSocket messages not yet complete, across all connections.
  std::size_t max_partial_bytes = 64 * 1024 * 1024;
  /// What "token revoke", "session revoke", "agent remove" and "user remove" name; empty
  /// with "session revoke --all".
  std::string subject;
};

/// The help text printed by --help.
extern const char* const kHelpText;

/// Reads the command line (without the program name). Every option takes a value; unknown
/// options and missing or invalid values are errors naming the option.
Result<Options> parse_options(const std::vector<std::string>& args);

/// Host and port of "host:port" or "[v6 address]:port".
Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text);

/// The data directory: the given one, else $XDG_DATA_HOME/zv-relay, else
/// $HOME/.local/share/zv-relay.
Result<std::filesystem::path> data_directory(const std::optional<std::filesystem::path>& given);

/// The base URL the relay is reached at when no public URL is given: the listening address
/// with "http" or "https" (a wildcard address becomes the loopback one).
std::string default_public_url(std::string_view host, std::uint16_t port, bool tls);

/// `url` without trailing "/" when it is an absolute http or https URL without query or
/// fragment; an error otherwise.
Result<std::string> normalize_public_url(std::string_view url);

}  // namespace zorvane::zv_relay
