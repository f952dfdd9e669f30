/*
 * Turns the command-line arguments into Options. parse_options first recognizes an optional
 * subcommand word: the list, revoke and remove forms through parse_access_command, or "token new",
 * "signin-link" or "user add <name>". It then reads the remaining arguments as option and value
 * pairs, checking numbers through parse_number and leaving the limit options to parse_limit.
 * Cross-option constraints are checked once every option is read. The first problem found ends
 * parsing with an Error holding the message to show. parse_listen, normalize_public_url,
 * default_public_url and data_directory check or derive the address, URL and directory values.
 */
#include "bin/zv-relay/options.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "runtime/utf8.hpp"

namespace zorvane::zv_relay {

// The defaults this text names are not taken from the parsing code, so a change to either needs
// the same change in the other.
const char* const kHelpText =
    "zv-relay: the relay server of Zorvane\n"
    "\n"
    "Usage:\n"
    "  zv-relay [options]                 run the server\n"
    "  zv-relay token new [--data-dir <dir>] [--user <name>]\n"
    "                                     mint an access token for agents; prints it alone\n"
    "  zv-relay signin-link [--data-dir <dir>] [--user <name>] [--public-url <url>]\n"
    "                                     print a new one-time sign-in link for the console\n"
    "  zv-relay user add <name> [--data-dir <dir>] [--public-url <url>]\n"
    "                                     add a user and print their sign-in link\n"
    "  zv-relay token list | session list | agent list | user list [--user <name>]\n"
    "                                     what the users hold (ids, names, times)\n"
    "  zv-relay token revoke <id or token> | session revoke <id> | session revoke --all\n"
    "  zv-relay agent remove <agent id> | user remove <name>   [--data-dir] [--user]\n"
    "                                     end them; the running server closes their\n"
    "                                     connections within a second\n"
    "  zv-relay --help\n"
    "\n"
    "Options:\n"
    "  --listen <host:port>               address to listen on (default 127.0.0.1:8787)\n"
    "  --data-dir <dir>                   database directory (default $XDG_DATA_HOME/zv-relay,\n"
    "                                     else ~/.local/share/zv-relay)\n"
    "  --tls-cert <file> --tls-key <file> serve https and wss with this PEM chain and key\n"
    "  --public-url <url>                 base of the links it gives out (default: the\n"
    "                                     listening address)\n"
    "  --web-root <dir>                   the console's static files\n"
    "  --device-code-lifetime <seconds>   lifetime of device-login codes (default 600)\n"
    "  --session-lifetime <seconds>       how long a console session lasts (default 2592000)\n"
    "  --max-message-bytes <n>            largest WebSocket message (default 16777216)\n"
    "  --max-queue-bytes <n>              a connection's send queue; a client that reads too\n"
    "                                     slowly to stay below it is dropped (default 67108864)\n"
    "  --user <name>                      the user of token new / signin-link (default: owner)\n"
    "Limits:\n"
    "  --first-byte-timeout <seconds>     time to the first byte of each request (default 5)\n"
    "  --max-connections <n>              connections at once (default: the descriptor limit,\n"
    "                                     raised to its hard limit, less 64)\n"
    "  --max-connections-per-address <n>  connections from one address (default 64)\n"
    "  --max-connections-per-user <n>     WebSockets of one user (default 64)\n"
    "  --max-agents-per-user <n>          agents one user may register (default 100)\n"
    "  --max-pending-device-codes <n>     device codes waiting for approval (default 1000)\n"
    "  --write-timeout <seconds>          drop a WebSocket whose sending is stuck this long\n"
    "                                     (default 30)\n"
    "  --idle-timeout <seconds>           drop a WebSocket silent this long; it is pinged\n"
    "                                     after half of it (default 10)\n"
    "  --max-partial-bytes <n>            unfinished incoming messages, all connections\n"
    "                                     together (default 67108864)\n"
    "\n"
    "The first start creates the owner and prints a one-time sign-in link. The admin commands\n"
    "work on the data directory, also while the server runs.\n";

namespace {

Result<std::uint64_t> parse_number(std::string_view option, std::string_view text,
                                   std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = 0;
  // from_chars rejects an empty text, a sign and leading spaces, and reports a value beyond uint64
  // as out of range. The end check rejects trailing characters, as in "5s".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    // For example, "--idle-timeout 1" fails with: --idle-timeout expects a whole number from 2 to
    // 3600, not "1".
    return Error(std::string(option) + " expects a whole number from " + std::to_string(min) +
                 " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

/// Reads one of the limit options into `out`; false when `option` is not one of them.
Result<bool> parse_limit(Options& out, std::string_view option, std::string_view value) {
  const auto number = [&](std::uint64_t min, std::uint64_t max) {
    return parse_number(option, value, min, max);
  };
  // n starts as a success, so the final check fails only when a branch stored a failed parse.
  Result<std::uint64_t> n = std::uint64_t{0};
  if (option == "--first-byte-timeout") {
    // The assignment inside the condition stores the result, and the field is set only when it is
    // a number in range.
    if ((n = number(1, 3600))) out.first_byte_timeout = std::chrono::seconds(*n);
  } else if (option == "--max-connections") {
    if ((n = number(1, 1u << 24))) out.max_connections = *n;
  } else if (option == "--max-connections-per-address") {
    if ((n = number(1, 1u << 24))) out.max_connections_per_address = *n;
  } else if (option == "--max-connections-per-user") {
    if ((n = number(1, 1u << 24))) out.max_connections_per_user = *n;
  } else if (option == "--max-agents-per-user") {
    if ((n = number(1, 1u << 24))) out.max_agents_per_user = *n;
  } else if (option == "--max-pending-device-codes") {
    if ((n = number(1, 1u << 24))) out.max_pending_device_codes = *n;
  } else if (option == "--write-timeout") {
    if ((n = number(1, 3600))) out.write_timeout = std::chrono::seconds(*n);
  } else if (option == "--idle-timeout") {
    if ((n = number(2, 3600))) out.idle_timeout = std::chrono::seconds(*n);
  } else if (option == "--max-partial-bytes") {
    // The shift is done in 64 bits, since 1 << 36 does not fit in 32-bit arithmetic.
    if ((n = number(1024, std::uint64_t{1} << 36))) out.max_partial_bytes = *n;
  } else {
    return false;
  }
  // The error reaches the caller as the Error of a Result<bool>.
  if (!n) return std::move(n).error();
  return true;
}

/// "<noun> list" and "<noun> revoke|remove <subject>": true (with `i` past them) when the
/// arguments start with one.
Result<bool> parse_access_command(const std::vector<std::string>& args, std::size_t& i,
                                  Options& out) {
  struct Form {
    std::string_view noun, verb;
    Command command;
  };
  static constexpr Form kForms[] = {
      {"token", "list", Command::TokenList},     {"token", "revoke", Command::TokenRevoke},
      {"session", "list", Command::SessionList}, {"session", "revoke", Command::SessionRevoke},
      {"agent", "list", Command::AgentList},     {"agent", "remove", Command::AgentRemove},
      {"user", "list", Command::UserList},       {"user", "remove", Command::UserRemove},
  };
  // A form needs two more words, and with fewer nothing is consumed.
  if (args.size() < i + 2) return false;
  for (const auto& form : kForms) {
    if (args[i] != form.noun || args[i + 1] != form.verb) continue;
    out.command = form.command;
    i += 2;
    // A listing takes no subject, and any following words are read as options.
    if (form.verb == "list") return true;
    // Only "session revoke" accepts --all, and then no subject is stored.
    const bool all =
        form.command == Command::SessionRevoke && i < args.size() && args[i] == "--all";
    // The subject must be non-empty and must not start with "--". For example, "token revoke
    // --data-dir d" is a usage error.
    if (!all && (i >= args.size() || args[i].empty() || args[i].rfind("--", 0) == 0)) {
      return Error("usage: zv-relay " + std::string(form.noun) + " " + std::string(form.verb) +
                   (form.command == Command::SessionRevoke ? " <id> | --all" : " <name or id>"));
    }
    if (!all) out.subject = args[i];
    // This skips the subject, or "--all".
    ++i;
    return true;
  }
  // When nothing matches, i is left unchanged for the other subcommands.
  return false;
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text) {
  // The last colon separates the port, so "[::1]:8787" gives host "::1" and port 8787. A colon at
  // 0 would leave the host empty. Port 0 is within range.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error("--listen expects host:port, not \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    // "[]" and a bracket left unclosed are refused.
    if (host.size() < 3 || host.back() != ']') {
      return Error("--listen expects [address]:port for IPv6, not \"" + std::string(text) + "\"");
    }
    host = host.substr(1, host.size() - 2);
  }
  auto port = parse_number("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::move(port).error();
  return std::pair(std::string(host), static_cast<std::uint16_t>(*port));
}

Result<std::string> normalize_public_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // The URL must be absolute with an http or https scheme, have a host, and carry no query or
  // fragment.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      parsed->encoded_host().empty() || parsed->has_query() || parsed->has_fragment()) {
    return Error("--public-url expects an http or https URL without query, not \"" +
                 std::string(url) + "\"");
  }
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string default_public_url(std::string_view host, std::uint16_t port, bool tls) {
  std::string shown(host);
  if (shown == "0.0.0.0") shown = "127.0.0.1";
  if (shown == "::") shown = "::1";
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return std::string(tls ? "https://" : "http://") + shown + ":" + std::to_string(port);
}

Result<std::filesystem::path> data_directory(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  // The order is --data-dir, then XDG_DATA_HOME, then HOME, and a blank variable is skipped.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && !runtime::is_blank(xdg)) {
    return std::filesystem::path(xdg) / "zv-relay";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && !runtime::is_blank(home)) {
    return std::filesystem::path(home) / ".local/share/zv-relay";
  }
  return Error("no data directory: give --data-dir, or set XDG_DATA_HOME or HOME");
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options out;
  std::size_t i = 0;
  const auto word = [&](std::string_view w) { return i < args.size() && args[i] == w; };
  // Help is recognized here only as the first word. Later, --help or -h is also accepted where an
  // option is expected.
  if (word("--help") || word("-h") || word("help")) {
    out.command = Command::Help;
    return out;
  }
  // An Error from parse_access_command ends parsing. A true result means the command words were
  // consumed.
  if (auto access = parse_access_command(args, i, out); !access) {
    return std::move(access).error();
  } else if (*access) {
    // A listing or a revocation.
  } else if (word("token")) {
    ++i;
    // "token" not followed by list or revoke must be "token new".
    if (!word("new")) return Error("usage: zv-relay token new [--data-dir <dir>] [--user <name>]");
    ++i;
    out.command = Command::TokenNew;
  } else if (word("signin-link")) {
    ++i;
    out.command = Command::SigninLink;
  } else if (word("user")) {
    ++i;
    // "user list" and "user remove" were already matched above, so "user" here must be "add"
    // followed by a name that does not start with "--".
    if (!word("add") || i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
      return Error("usage: zv-relay user add <name> [--data-dir <dir>]");
    }
    out.new_user = args[i + 1];
    i += 2;
    if (out.new_user.empty() || out.new_user.size() > 64) {
      return Error("a user name has 1 to 64 bytes");
    }
    out.command = Command::UserAdd;
  }

  // Every remaining word is read as an option followed by its value, so a stray positional word
  // ends as an unknown option or as an option that needs a value.
  for (; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (option == "--help" || option == "-h") {
      out.command = Command::Help;
      return out;
    }
    // An option in the last position has no value.
    if (i + 1 >= args.size()) return Error(option + " needs a value");
    const std::string& value = args[i + 1];
    if (option == "--listen") {
      auto listen = parse_listen(value);
      if (!listen) return std::move(listen).error();
      std::tie(out.host, out.port) = *listen;
    } else if (option == "--data-dir") {
      out.data_dir = value;
    } else if (option == "--tls-cert") {
      out.tls_cert = value;
    } else if (option == "--tls-key") {
      out.tls_key = value;
    } else if (option == "--public-url") {
      auto url = normalize_public_url(value);
      if (!url) return std::move(url).error();
      out.public_url = std::move(*url);
    } else if (option == "--web-root") {
      out.web_root = value;
    } else if (option == "--user") {
      out.user = value;
    } else if (option == "--device-code-lifetime") {
      // Device codes last at most a day, and sessions at most 366 days.
      auto n = parse_number(option, value, 1, 24 * 3600);
      if (!n) return std::move(n).error();
      out.device_code_lifetime = std::chrono::seconds(*n);
    } else if (option == "--session-lifetime") {
      auto n = parse_number(option, value, 1, 366 * 24 * 3600);
      if (!n) return std::move(n).error();
      out.session_lifetime = std::chrono::seconds(*n);
    } else if (option == "--max-message-bytes") {
      // Messages may be from 1 KiB to 1 GiB, and queues (below) up to 16 GiB.
      auto n = parse_number(option, value, 1024, std::uint64_t{1} << 30);
      if (!n) return std::move(n).error();
      out.max_message_bytes = *n;
    } else if (option == "--max-queue-bytes") {
      auto n = parse_number(option, value, 1024, std::uint64_t{1} << 34);
      if (!n) return std::move(n).error();
      out.max_queue_bytes = *n;
    } else if (auto limit = parse_limit(out, option, value); !limit) {
      return std::move(limit).error();
    } else if (!*limit) {
      return Error("unknown option " + option + " (see zv-relay --help)");
    }
  }
  // These checks run after the loop because options come in any order. A value not given keeps its
  // default and is compared as such.
  if (out.max_queue_bytes < out.max_message_bytes) {
    return Error("--max-queue-bytes must be at least --max-message-bytes");
  }
  if (out.max_partial_bytes < out.max_message_bytes) {
    return Error("--max-partial-bytes must be at least --max-message-bytes");
  }
  // TLS needs both the certificate and the key, or neither.
  if (out.tls_cert.has_value() != out.tls_key.has_value()) {
    return Error("--tls-cert and --tls-key go together");
  }
  return out;
}

}  // namespace zorvane::zv_relay
