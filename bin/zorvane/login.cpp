/*
 * Signs an agent in with a device-code flow. It asks the server to start a device authorization,
 * shows the user the verification address and code, and polls until the server approves or ends
 * the request. It then stores the token, registers the agent, saves the configuration and runs the
 * agent. The parse helpers check each JSON reply field by field and turn a wrong shape into an
 * "error decoding response body" error. poll_outcome and poll_wait decide, per poll reply, whether
 * to stop and how long to wait, and login_flow stops at the first error.
 */
#include "bin/zorvane/login.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bin/zorvane/config/config_file.hpp"
#include "bin/zorvane/config/identity.hpp"
#include "bin/zorvane/connect_url.hpp"
#include "bin/zorvane/fs/paths.hpp"
#include "bin/zorvane/register.hpp"
#include "bin/zorvane/run_loop.hpp"
#include "runtime/console.hpp"
#include "runtime/net/client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::app {
namespace asio = boost::asio;
namespace net = runtime::net;
using nlohmann::json;

namespace {

Error decoding_error(const std::string& what) {
  return Error("error decoding response body: " + what);
}

// A missing member and a non-string member give different messages.
Result<std::string> string_member(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return decoding_error(std::string("missing member \"") + name + "\"");
  if (!it->is_string())
    return decoding_error(std::string("member \"") + name + "\" is not a string");
  return it->get<std::string>();
}

Result<std::uint64_t> count_member(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return decoding_error(std::string("missing member \"") + name + "\"");
  // Only whole numbers of zero or more pass: 5 is accepted, while -1 and 5.0 are rejected.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return decoding_error(std::string("member \"") + name +
                          "\" is not a non-negative whole number");
  }
  return it->get<std::uint64_t>();
}

/// Reads a reply that must have a 2xx status and a JSON body.
asio::awaitable<Result<json>> json_reply(net::Client& client, net::Request request,
                                         std::string_view failure_prefix) {
  auto reply = co_await client.send(std::move(request));
  auto checked = net::require_success(std::move(reply), failure_prefix);
  if (!checked) co_return std::move(checked).error();
  co_return checked->json();
}

}  // namespace

// All five members are required, and `out` is filled only after every check passes.
Result<DeviceStartResponse> parse_device_start(const json& body) {
  if (!body.is_object()) return decoding_error("expected a JSON object");
  DeviceStartResponse out;
  auto device_code = string_member(body, "deviceCode");
  if (!device_code) return std::move(device_code).error();
  auto user_code = string_member(body, "userCode");
  if (!user_code) return std::move(user_code).error();
  auto verification_url = string_member(body, "verificationUrl");
  if (!verification_url) return std::move(verification_url).error();
  auto expires_in = count_member(body, "expiresIn");
  if (!expires_in) return std::move(expires_in).error();
  auto interval = count_member(body, "interval");
  if (!interval) return std::move(interval).error();
  out.device_code = std::move(*device_code);
  out.user_code = std::move(*user_code);
  out.verification_url = std::move(*verification_url);
  out.expires_in = *expires_in;
  out.interval = *interval;
  return out;
}

Result<DevicePollResponse> parse_device_poll(const json& body) {
  if (!body.is_object()) return decoding_error("expected a JSON object");
  DevicePollResponse out;
  auto status = string_member(body, "status");
  if (!status) return std::move(status).error();
  out.status = std::move(*status);
  // "token" and "interval" are optional, and null counts as absent; a present value of the wrong
  // type is still an error.
  if (body.contains("token") && !body["token"].is_null()) {
    auto token = string_member(body, "token");
    if (!token) return std::move(token).error();
    out.token = std::move(*token);
  }
  if (body.contains("interval") && !body["interval"].is_null()) {
    auto interval = count_member(body, "interval");
    if (!interval) return std::move(interval).error();
    out.interval = *interval;
  }
  return out;
}

// "expired", "not_found" and "consumed" end with an error, and "approved" must carry a token. Any
// other status yields an empty optional, which means keep polling.
Result<std::optional<std::string>> poll_outcome(const DevicePollResponse& poll) {
  if (poll.status == "expired") return Error("device code expired");
  if (poll.status == "not_found") return Error("device code not found");
  if (poll.status == "consumed") return Error("device code already used");
  if (poll.status == "approved") {
    if (!poll.token) return Error("device approved but token missing");
    return std::optional<std::string>(*poll.token);
  }
  return std::optional<std::string>();
}

// The poll's own interval wins over the start interval and is kept between 1 and
// kMaxPollIntervalSeconds. So 0 waits 1 second, and an absent interval uses start_interval.
std::chrono::seconds poll_wait(const DevicePollResponse& poll, std::uint64_t start_interval) {
  const std::uint64_t seconds =
      std::clamp<std::uint64_t>(poll.interval.value_or(start_interval), 1, kMaxPollIntervalSeconds);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// The wording depends on whether a browser will be opened for the user.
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
  // A blank configured name is sent as "Zorvane".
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
  auto body = co_await json_reply(client, std::move(request), "device poll failed: ");
  if (!body) co_return std::move(body).error();
  co_return parse_device_poll(*body);
}

namespace {

/// Polls until approval or an ending; the token on approval.
asio::awaitable<Result<std::string>> wait_for_token(const config::AgentConfig& config,
                                                    const DeviceStartResponse& start) {
  // One client serves every poll. The loop ends only through a server reply or a request error,
  // and the start reply's expires_in is not used here.
  net::Client client;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto poll = co_await poll_device(client, config.server, start.device_code);
    if (!poll) co_return std::move(poll).error();
    auto outcome = poll_outcome(*poll);
    if (!outcome) co_return std::move(outcome).error();
    if (*outcome) co_return std::move(**outcome);
    timer.expires_after(poll_wait(*poll, start.interval));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<void>> login_flow(std::vector<std::string> args) {
  auto config = config::from_env_args_with(args, false);
  if (!config) co_return std::move(config).error();
  const auto root = fs::resolve_fs_root();
  // Checked before any request, so nothing is sent without a usable server URL.
  if (runtime::is_blank(config->server))
    co_return Error("missing --server (or CODEX_RELAY_SERVER)");
  if (auto usable = check_server_url(config->server); !usable) co_return std::move(usable).error();

  net::Client start_client;
  auto start = co_await device_start(start_client, *config);
  if (!start) co_return std::move(start).error();

  runtime::print(stdout, verification_prompt(start->verification_url, config->open_browser));
  // Failing to open the browser is only reported; the user can still open the printed address.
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
  // Identifiers are ensured before registration and saving, which both use the configuration.
  config::ensure_ids(*config);
  if (auto registered = co_await register_agent(*config); !registered) {
    co_return std::move(registered).error();
  }
  (void)config::save_config_file(*config);
  co_return co_await run_agent_with_config(std::move(*config), root);
}

}  // namespace zorvane::app
