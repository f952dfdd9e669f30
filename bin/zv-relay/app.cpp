#include "bin/zv-relay/app.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include "bin/zv-relay/storage/data_lock.hpp"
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

/// Descriptors kept for the database, the log and the files being served, beside connections.
constexpr std::size_t kReservedDescriptors = 64;

/// Raises the soft limit of open descriptors to the hard one; the limit in force after it.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

/// The cap of open connections: --max-connections when the descriptors allow it, else as many
/// as they allow.
std::size_t connection_cap(const Options& options, std::size_t descriptors) {
  const std::size_t allowed =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  if (options.max_connections && *options.max_connections > allowed) {
    log_line("--max-connections " + std::to_string(*options.max_connections) +
             " is beyond the descriptor limit (" + std::to_string(descriptors) + "): using " +
             std::to_string(allowed));
  }
  return std::min(options.max_connections.value_or(allowed), allowed);
}

/// Deletes what has expired, and reports held-back log lines, every `period` until the
/// relay stops.
asio::awaitable<void> housekeeping(storage::Store& store, std::chrono::seconds period,
                                   std::chrono::seconds keep_expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)store.purge_expired(keep_expired);
    log_held_back_refusals();
  }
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
  auto lock = storage::DataDirLock::take(*dir);
  if (!lock) return std::move(lock).error();
  storage::StoreOptions store_options;
  store_options.max_agents_per_user = options.max_agents_per_user;
  store_options.max_pending_device_codes = options.max_pending_device_codes;
  auto store = storage::Store::open(*dir, std::move(store_options));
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
  // Work still queued on one context may hold objects of another (a connection's coroutine
  // on any context holds the listening socket of the first): every context drops its work
  // before any context, and the services its objects need, is destroyed. This runs when the
  // relay, the server and the router below are gone, which queues more: a connection that is
  // destroyed hands its socket to its own strand, and that socket may hold the last reference
  // to the listening socket. So the contexts drop their work in rounds, each destroying what
  // the round before queued; those hand-overs go one round deep, and the third is spare.
  struct DropWorkAtEnd {
    std::vector<std::unique_ptr<LoopContext>>& contexts;
    ~DropWorkAtEnd() {
      for (int round = 0; round < 3; ++round) {
        for (auto& context : contexts) context->drop_work();
      }
    }
  } drop_work_at_end{contexts};
  auto router = routing::make_local_router();

  runtime::net::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.tls_cert = options.tls_cert;
  server_options.tls_key = options.tls_key;
  server_options.max_message_bytes = options.max_message_bytes;
  server_options.first_byte_timeout = options.first_byte_timeout;
  server_options.max_connections = connection_cap(options, raise_descriptor_limit());
  server_options.max_connections_per_address = options.max_connections_per_address;
  server_options.write_timeout = options.write_timeout;
  server_options.idle_timeout = options.idle_timeout;
  server_options.max_partial_bytes = options.max_partial_bytes;
  server_options.on_refused = [](std::string_view address) {
    log_refusal("refused a connection from " + log_value(address, 64) + ": too many connections");
  };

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
  settings.web_root = web_root(options);
  settings.device_code_lifetime = options.device_code_lifetime;
  settings.session_lifetime = options.session_lifetime;
  settings.max_queue_bytes = options.max_queue_bytes;
  settings.tls = (*server)->tls();
  settings.listen_host = options.host;
  settings.listen_port = (*server)->port();
  settings.max_connections_per_user = options.max_connections_per_user;
  relay = std::make_unique<Relay>(**store, *router, settings);
  asio::co_spawn(*contexts.front(), sessions::watch_grants(*relay), asio::detached);
  (void)(*store)->set_setting(kPublicUrlSetting, settings.public_url);

  log_line("listening on " + settings.public_url + " (data directory " + dir->string() +
           "; at most " + std::to_string(server_options.max_connections) + " connections, " +
           std::to_string(server_options.max_connections_per_address) + " per address)");
  if (owner->created) {
    auto link = signin_link(**store, owner->user, settings.public_url);
    if (!link) return std::move(link).error();
    runtime::print(stdout, "Owner \"" + owner->user.name +
                               "\" created. Sign in to the console with this link (valid for one "
                               "hour, once; `zv-relay signin-link` prints a new one):\n  " +
                               *link + "\n");
  }

  // Expired device codes are kept one lifetime more, to answer a late poll with "expired".
  const auto lifetime = options.device_code_lifetime;
  asio::co_spawn(*contexts.front(),
                 housekeeping(**store, std::min(lifetime, std::chrono::seconds(60)), lifetime),
                 asio::detached);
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
