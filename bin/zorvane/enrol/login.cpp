/*
 * Runs the agent's device login: it asks the relay server for a device code, shows the
 * verification URL and user code (opening the URL when configured), and polls until the user
 * approves. It then stores the token, fills in identifiers, registers the agent, saves the
 * configuration and starts the agent. Requests go through net::Client with require_success for
 * status checks, and polling keeps its own client and a steady timer whose waits come from the
 * device_reply helpers.
 */
#include "bin/zorvane/enrol/login.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bin/zorvane/config/config_file.hpp"
#include "bin/zorvane/config/identity.hpp"
#include "bin/zorvane/enrol/connect_url.hpp"
#include "bin/zorvane/enrol/register.hpp"
#include "bin/zorvane/fs/paths.hpp"
#include "bin/zorvane/run_loop.hpp"
#include "runtime/console.hpp"
#include "runtime/net/client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::app {
namespace asio = boost::asio;
namespace net = runtime::net;
using nlohmann::json;

namespace {

/// Reads a reply that must have a 2xx status and a JSON body.
asio::awaitable<Result<json>> json_reply(net::Client& client, net::Request request,
                                         std::string_view failure_prefix) {
  auto reply = co_await client.send(std::move(request));
  // A non-2xx status becomes an error carrying failure_prefix before the body is read as JSON.
  auto checked = net::require_success(std::move(reply), failure_prefix);
  if (!checked) co_return std::move(checked).error();
  co_return checked->json();
}

}  // namespace

std::string verification_prompt(std::string_view verification_url, bool open_browser) {
  std::string out =
      open_browser ? "認証用URLを開きます:\n" : "認証用URLを開いてコードを入力してください:\n";
  out += "  ";
  out += verification_url;
  out += "\n";
  return out;
}

std::string code_prompt(const DeviceStartResponse& start) {
  return "コード: " + start.user_code + "\n" + "このコードの有効期限は" +
         std::to_string(start.expires_in) + "秒です。\n";
}

asio::awaitable<Result<DeviceStartResponse>> device_start(net::Client& client,
                                                          const config::AgentConfig& config) {
  net::Request request;
  request.method = net::Method::Post;
  request.url = server_endpoint(config.server, "/api/device/start");
  // A blank name is sent as "Zorvane", since ensure_ids has not run yet in login_flow and the name
  // may still be empty.
  request.json({{"name", runtime::is_blank(config.name) ? std::string("Zorvane") : config.name}});
  auto body = co_await json_reply(client, std::move(request), "device start failed: ");
  if (!body) co_return std::move(body).error();
  co_return parse_device_start(*body);
}

asio::awaitable<Result<DevicePollResponse>> poll_device(net::Client& client,
                                                        std::string_view server,
                                                        std::string_view device_code) {
  net::Request request;
  request.url = server_endpoint(server, "/api/device/poll");
  request.query = {{"device_code", std::string(device_code)}};
  auto reply = co_await client.send(std::move(request));
  // Too many attempts from this address: wait and poll again, as after a slow-down.
  if (reply && reply->status.code == 429) co_return slow_down_reply(reply->header("Retry-After"));
  // Every other non-2xx reply ends the login with a "device poll failed: " error.
  auto checked = net::require_success(std::move(reply), "device poll failed: ");
  if (!checked) co_return std::move(checked).error();
  auto body = checked->json();
  if (!body) co_return std::move(body).error();
  co_return parse_device_poll(*body);
}

namespace {

/// Polls until approval or an ending; the token on approval.
asio::awaitable<Result<std::string>> wait_for_token(const config::AgentConfig& config,
                                                    const DeviceStartResponse& start) {
  net::Client client;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The base interval starts from the start reply and grows by five seconds per slow-down through
  // next_interval.
  std::uint64_t interval = start.interval;
  for (;;) {
    auto poll = co_await poll_device(client, config.server, start.device_code);
    if (!poll) co_return std::move(poll).error();
    auto outcome = poll_outcome(*poll);
    if (!outcome) co_return std::move(outcome).error();
    // An approved poll returns the token; a still-waiting outcome falls through to the timer.
    if (*outcome) co_return std::move(**outcome);
    interval = next_interval(*poll, interval);
    timer.expires_after(poll_wait(*poll, interval));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<void>> login_flow(std::vector<std::string> args) {
  auto config = config::from_env_args_with(args, false);
  if (!config) co_return std::move(config).error();
  // The filesystem root is resolved before the server checks and passed unchanged to the running
  // agent.
  const auto root = fs::resolve_fs_root();
  if (runtime::is_blank(config->server))
    co_return Error("missing --server (or CODEX_RELAY_SERVER)");
  // Checked before any request, so a URL with a password is refused before it could appear in
  // printed links.
  if (auto usable = check_server_url(config->server); !usable) co_return std::move(usable).error();

  net::Client start_client;
  auto start = co_await device_start(start_client, *config);
  if (!start) co_return std::move(start).error();

  runtime::print(stdout, verification_prompt(start->verification_url, config->open_browser));
  if (config->open_browser) {
    if (auto opened = open_browser(co_await asio::this_coro::executor, start->verification_url);
        !opened) {
      report_browser_failure(opened.error());
    }
  }
  runtime::print(stdout, code_prompt(*start));

  auto token = co_await wait_for_token(*config, *start);
  if (!token) co_return std::move(token).error();

  config->token = std::move(*token);
  // Identifiers are filled only after a token is obtained, and ensure_ids can throw when the
  // random source fails.
  config::ensure_ids(*config);
  // Registration must succeed before anything is saved, so a failed registration leaves the stored
  // configuration as it was.
  if (auto registered = co_await register_agent(*config); !registered) {
    co_return std::move(registered).error();
  }
  (void)config::save_config_file(*config);
  co_return co_await run_agent_with_config(std::move(*config), root);
}

}  // namespace zorvane::app
