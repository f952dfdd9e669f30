/*
 * Turns the configured relay server into the web interface's pairing link, refuses server URLs
 * with embedded credentials, and shows or opens that link. connect_url and check_server_url both
 * read the server through server_url, so a URL refused for user information is exactly one whose
 * connect URL would have shown it. Opening spawns xdg-open and leaves its reaping to a detached
 * coroutine.
 */
#include "bin/zorvane/enrol/connect_url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <memory>
#include <string_view>

#include "runtime/child_process.hpp"
#include "runtime/console.hpp"
#include "runtime/net/url.hpp"

namespace zorvane::app {
namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

/// The text parsed as a URL with a scheme and a non-empty host.
std::optional<urls::url> parse_with_host(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  return urls::url(*parsed);
}

/// The server URL as the connect URL is built from it.
std::optional<urls::url> server_url(std::string_view server) {
  std::string_view trimmed = server;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto url = parse_with_host(trimmed);
  if (!url) url = parse_with_host("https://" + std::string(server));
  return url;
}

}  // namespace

Result<void> check_server_url(std::string_view server) {
  auto url = server_url(server);
  // A server that cannot be parsed at all passes here; connect_url then yields std::nullopt for
  // it.
  if (!url || !url->has_userinfo()) return {};
  // Strips the user information so the error quotes the URL without the secret.
  url->remove_userinfo();
  return Error("credentials in the URL are not accepted")
      .wrap("cannot use the relay server URL \"" + std::string(url->buffer()) + "\"")
      .with_hint(
          "give the relay server's URL without a user name or password with --server or "
          "CODEX_RELAY_SERVER");
}

std::optional<std::string> connect_url(const config::AgentConfig& config) {
  auto url = server_url(config.server);
  if (!url) return std::nullopt;
  // Rebuilt by hand: url::set_path("/") writes "/./" in this Boost version.
  std::string base =
      std::string(url->scheme()) + "://" + std::string(url->encoded_authority()) + "/";
  if (url->has_query()) base += "?" + std::string(url->encoded_query());
  if (url->has_fragment()) base += "#" + std::string(url->encoded_fragment());
  // Any path of the server URL has been dropped while its query and fragment are kept; the pairing
  // parameters are added to that query.
  auto full = runtime::net::append_query(base, {{"agentId", config.agent_id},
                                                {"pairingKey", config.pairing_key},
                                                {"scope", "user"},
                                                {"machineId", config.machine_id},
                                                {"autoConnect", "1"}});
  if (!full) return std::nullopt;
  return std::move(*full);
}

void open_connect_url(asio::any_io_executor ex, const config::AgentConfig& config) {
  const auto url = connect_url(config);
  if (!url) return;
  if (!config.open_browser) {
    runtime::print(stdout, "接続用のURL:\n  " + *url + "\n");
    return;
  }
  runtime::print(stdout, "接続用のURLを開きます:\n  " + *url + "\n");
  if (auto opened = open_browser(std::move(ex), *url); !opened)
    report_browser_failure(opened.error());
}

Result<void> open_browser(asio::any_io_executor ex, const std::string& url) {
  runtime::ProcessCommand command;
  command.program = "xdg-open";
  command.args = {url};
  command.stdin_mode = command.stdout_mode = command.stderr_mode = runtime::Stdio::Inherit;
  auto child = runtime::ChildProcess::spawn(ex, command);
  if (!child) return std::move(child).error();
  // Shared so the detached coroutine's copy keeps the child alive until wait() completes, after
  // open_browser has returned.
  std::shared_ptr<runtime::ChildProcess> opener = std::move(*child);
  asio::co_spawn(
      ex, [opener]() -> asio::awaitable<void> { (void)co_await opener->wait(); }, asio::detached);
  return {};
}

void report_browser_failure(const Error& error) {
  runtime::print(stderr, "ブラウザを開けませんでした: " + error.message() + "\n");
}

}  // namespace zorvane::app
