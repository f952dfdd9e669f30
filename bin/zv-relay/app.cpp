#include "bin/zv-relay/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "bin/zv-relay/admin.hpp"
#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/http/api.hpp"
#include "bin/zv-relay/log.hpp"
#include "bin/zv-relay/options.hpp"
#include "bin/zv-relay/relay.hpp"
#include "bin/zv-relay/routing/router.hpp"
#include "bin/zv-relay/sessions/sessions.hpp"
#include "runtime/console.hpp"
#include "runtime/lines.hpp"
#include "runtime/net/server.hpp"

namespace zorvane::zv_relay {
namespace asio = boost::asio;

namespace {

/// The key of the stored public URL, which the admin commands use for their links.
constexpr std::string_view kPublicUrlSetting = "public_url";

std::string owner_name() {
  const char* user = std::getenv("USER");
  return user != nullptr && *user != '\0' ? std::string(user) : std::string("owner");
}

/// Creates the data directory if needed and makes it owner-only.
Result<std::filesystem::path> prepare_data_dir(const Options& options) {
  auto dir = data_directory(options.data_dir);
  if (!dir) return dir;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Error::from(ec).wrap("cannot create the data directory " + dir->string());
  if (::chmod(dir->c_str(), 0700) != 0) {
    return Error::from(std::error_code(errno, std::generic_category()))
        .wrap("cannot restrict the data directory " + dir->string());
  }
  return dir;
}

Result<std::unique_ptr<storage::Store>> open_store(const Options& options) {
  auto dir = prepare_data_dir(options);
  if (!dir) return std::move(dir).error();
  return storage::Store::open(*dir);
}

/// The user an admin command acts for: --user, else the owner (created if there is none).
Result<storage::User> command_user(storage::Store& store, const Options& options) {
  if (options.user) {
    auto user = store.find_user(*options.user);
    if (!user) return std::move(user).error();
    if (!*user) return Error("no user named \"" + *options.user + "\"");
    return **user;
  }
  auto owner = store.ensure_owner(owner_name());
  if (!owner) return std::move(owner).error();
  return owner->user;
}

/// "<base>/signin?code=<new code>" for `user`.
Result<std::string> signin_link(storage::Store& store, const storage::User& user,
                                const std::string& base) {
  auto code = store.new_signin_code(user.id, kSigninCodeLifetime);
  if (!code) return std::move(code).error();
  return base + "/signin?code=" + *code;
}

/// The base of an admin command's links: --public-url, else the running server's, else the
/// default address.
std::string link_base(storage::Store& store, const Options& options) {
  if (options.public_url) return *options.public_url;
  if (auto stored = store.setting(kPublicUrlSetting); stored && *stored) return **stored;
  return default_public_url(options.host, options.port, false);
}

Result<void> run_admin(const Options& options) {
  auto store = open_store(options);
  if (!store) return std::move(store).error();
  if (is_access_command(options.command)) return run_access_command(**store, options);
  if (options.command == Command::UserAdd) {
    auto user = (*store)->add_user(options.new_user);
    if (!user) return std::move(user).error();
    auto link = signin_link(**store, *user, link_base(**store, options));
    if (!link) return std::move(link).error();
    runtime::print(stdout, *link + "\n");
    return {};
  }
  auto user = command_user(**store, options);
  if (!user) return std::move(user).error();
  if (options.command == Command::TokenNew) {
    auto token = (*store)->mint_token(user->id, "zv-relay token new");
    if (!token) return std::move(token).error();
    runtime::print(stdout, *token + "\n");
    return {};
  }
  auto link = signin_link(**store, *user, link_base(**store, options));
  if (!link) return std::move(link).error();
  runtime::print(stdout, *link + "\n");
  return {};
}

std::filesystem::path web_root(const Options& options) {
  if (options.web_root) return *options.web_root;
  return ZV_RELAY_WEB_ROOT;
}

/// An io_context whose queued work can be destroyed apart from the context itself.
class LoopContext : public asio::io_context {
 public:
  using asio::io_context::io_context;

  /// Destroys every handler still queued or waiting on this context (and what they hold);
  /// the context's services stay until it is destroyed.
  void drop_work() { shutdown(); }
};

Result<void> serve(const Options& options) {
  runtime::ignore_sigpipe();
  auto dir = prepare_data_dir(options);
  if (!dir) return std::move(dir).error();
  auto store = storage::Store::open(*dir);
  if (!store) return std::move(store).error();
  auto owner = (*store)->ensure_owner(owner_name());
  if (!owner) return std::move(owner).error();

  // One io_context per thread: a connection lives on one of them and needs no strand.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<LoopContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<LoopContext>(1));
    keep_running.emplace_back(contexts.back()->get_executor());
    executors.push_back(contexts.back()->get_executor());
  }
  auto router = routing::make_local_router();

  runtime::net::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.tls_cert = options.tls_cert;
  server_options.tls_key = options.tls_key;
  server_options.max_message_bytes = options.max_message_bytes;

  // The relay needs the bound port for its default public URL, and the server needs the
  // relay's handler: the handler reaches the relay through this slot, filled before the
  // first request can arrive (io runs only below).
  std::unique_ptr<Relay> relay;
  auto server = runtime::net::Server::start(
      executors, server_options, [&relay](runtime::net::ServerRequest request) {
        return http::serve_request(*relay, std::move(request));
      });
  if (!server) return std::move(server).error();

  RelaySettings settings;
  settings.public_url = options.public_url.value_or(
      default_public_url(options.host, (*server)->port(), (*server)->tls()));
  settings.own_origin = auth::origin_of(settings.public_url).value_or(settings.public_url);
  settings.web_root = web_root(options);
  settings.device_code_lifetime = options.device_code_lifetime;
  settings.session_lifetime = options.session_lifetime;
  settings.max_queue_bytes = options.max_queue_bytes;
  settings.tls = (*server)->tls();
  relay = std::make_unique<Relay>(**store, *router, settings);
  asio::co_spawn(*contexts.front(), sessions::watch_grants(*relay), asio::detached);
  (void)(*store)->set_setting(kPublicUrlSetting, settings.public_url);

  log_line("listening on " + settings.public_url + " (data directory " + dir->string() + ")");
  if (owner->created) {
    auto link = signin_link(**store, owner->user, settings.public_url);
    if (!link) return std::move(link).error();
    runtime::print(stdout, "Owner \"" + owner->user.name +
                               "\" created. Sign in to the console with this link (valid for one "
                               "hour, once; `zv-relay signin-link` prints a new one):\n  " +
                               *link + "\n");
  }

  asio::signal_set signals(*contexts.front(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log_line("stopping");
    for (auto& context : contexts) context->stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([&contexts, i] { contexts[i]->run(); });
  }
  contexts.front()->run();
  for (auto& t : pool) t.join();
  // Work still queued on one context may hold objects of another (a connection's coroutine
  // on any context holds the listening socket of the first): every context drops its work
  // before any context, and the services its objects need, is destroyed.
  for (auto& context : contexts) context->drop_work();
  return {};
}

}  // namespace

int main_entry(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parse_options(args);
    Result<void> outcome;
    if (!options) {
      outcome = std::move(options).error();
    } else if (options->command == Command::Help) {
      runtime::print(stdout, kHelpText);
    } else if (options->command == Command::Serve) {
      outcome = serve(*options);
    } else {
      outcome = run_admin(*options);
    }
    if (!outcome) {
      runtime::print(stderr, "Error: " + outcome.error().report() + "\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    runtime::print(stderr, std::string("Error: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace zorvane::zv_relay
