#include "bin/zorvane/app.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <optional>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/config/config_file.hpp"
#include "bin/zorvane/config/help.hpp"
#include "bin/zorvane/daemon.hpp"
#include "bin/zorvane/enrol/connect_url.hpp"
#include "bin/zorvane/enrol/login.hpp"
#include "bin/zorvane/enrol/register.hpp"
#include "bin/zorvane/fs/paths.hpp"
#include "bin/zorvane/mcp/mcp.hpp"
#include "bin/zorvane/run_loop.hpp"
#include "runtime/child_environment.hpp"
#include "runtime/console.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::app {
namespace asio = boost::asio;

std::string help_text() {
  return "Zorvane CLI (zv)\n"
         "Usage:\n"
         "  zv [login] [options]\n"
         "  zv mcp                    # internal MCP bridge (used for Claude approvals)\n"
         "  zv daemon <cmd>           # launchd 常駐管理 (macOS)\n"
         "\n"
         "Daemon commands:\n"
         "  zv daemon install [--token <token>]\n"
         "  zv daemon uninstall\n"
         "  zv daemon status\n"
         "  zv daemon logs [-f|--follow] [-n|--lines <N>]\n"
         "\n" +
         config::provider_shortcuts_help() +
         "\n"
         "Common options:\n"
         "  --server <url>               Relay server URL\n"
         "  --token <token>              Auth token (or login flow)\n"
         "  --agent-id <id>              Agent ID\n"
         "  --pairing-key <key>          Pairing key\n"
         "  --machine-id <id>            Machine ID\n"
         "  --name <name>                Agent name\n"
         "  --open | --no-open           Auto-open browser\n"
         "  --daemon-install             launchd 常駐をインストール (macOS)\n"
         "  --daemon-uninstall           launchd 常駐を解除 (macOS)\n"
         "  --daemon-status              launchd 常駐状態を表示 (macOS)\n"
         "  --daemon-logs                launchd 常駐ログを表示\n"
         "  --provider <name>            " +
         config::provider_names_help() +
         "\n"
         "\n" +
         config::provider_options_help() +
         "\n"
         "Advanced:\n"
         "  CODEX_AGENT_CONFIG=/path/to/config.json  Use a separate config file\n"
         "\n"
         "Examples:\n"
         "  zv\n"
         "  zv -cc\n"
         "  zv -gm --gemini-model gemini-2.5-flash\n"
         "  zv -oc\n"
         "  zv -oc --opencode-attach http://localhost:4096\n"
         "  zv --daemon-install --token <token>\n"
         "  zv daemon logs -f\n"
         "\n";
}

namespace {

void print_help() {
  runtime::print(stdout, help_text());
}

bool contains(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

void print_error(const Error& error) {
  runtime::print(stderr, "Error: " + error.report() + "\n");
}

}  // namespace

asio::awaitable<Result<void>> run(std::vector<std::string> args) {
  if (args.empty()) co_return co_await run_agent(std::move(args));

  if (args.front() == "daemon") {
    co_return daemon::handle_daemon_command({args.begin() + 1, args.end()});
  }

  static constexpr std::string_view kDaemonFlags[] = {"--daemon-install", "--daemon-uninstall",
                                                      "--daemon-status", "--daemon-logs"};
  const auto daemon_flags = std::count_if(args.begin(), args.end(), [](const std::string& a) {
    return std::find(std::begin(kDaemonFlags), std::end(kDaemonFlags), a) != std::end(kDaemonFlags);
  });
  if (daemon_flags > 1) {
    co_return Error(
        "daemon オプションは1つだけ指定してください (--daemon-install / --daemon-uninstall / "
        "--daemon-status / --daemon-logs)");
  }
  if (contains(args, "--daemon-install")) co_return daemon::install_daemon(args);
  if (contains(args, "--daemon-uninstall")) co_return daemon::uninstall_daemon();
  if (contains(args, "--daemon-status")) co_return daemon::status_daemon();
  if (contains(args, "--daemon-logs")) co_return daemon::logs_daemon(args);

  if (contains(args, "--help") || contains(args, "-h")) {
    print_help();
    co_return Result<void>{};
  }
  if (args.front() == "mcp") co_return co_await mcp::run_mcp({args.begin() + 1, args.end()});
  if (args.front() == "login") {
    co_return co_await login_flow({args.begin() + 1, args.end()});
  }
  if (args.front() == "help") {
    print_help();
    co_return Result<void>{};
  }
  co_return co_await run_agent(std::move(args));
}

asio::awaitable<Result<void>> run_agent(std::vector<std::string> args) {
  auto preview = config::from_env_args_with(args, false);
  if (!preview) co_return std::move(preview).error();
  if (runtime::is_blank(preview->token)) co_return co_await login_flow(std::move(args));

  auto final_config = config::from_env_args_with(args, true);
  if (!final_config) co_return std::move(final_config).error();
  if (auto usable = check_server_url(final_config->server); !usable) {
    co_return std::move(usable).error();
  }
  const auto root = fs::resolve_fs_root();
  (void)config::save_config_file(*final_config);

  if (auto registered = co_await register_agent(*final_config); !registered) {
    runtime::print(stderr,
                   "エージェント登録に失敗しました: " + registered.error().message() + "\n");
  }
  co_return co_await run_agent_with_config(std::move(*final_config), root);
}

namespace {

/// Runs the io_context on this thread until it is stopped; a handler that throws is
/// reported and the loop goes on, so no exception ends the loop.
void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      print_error(Error(std::string("unexpected failure in a task: ") + e.what()));
    } catch (...) {
      print_error(Error("unexpected failure in a task"));
    }
  }
}

/// Overwrites the values of secret options in the process's own argument bytes, which every
/// local user can read in /proc/<pid>/cmdline; `args` (the arguments after the program name)
/// keeps them.
void hide_secret_arguments(char** argv, const std::vector<std::string>& args) {
  for (const std::size_t at : config::secret_argument_positions(args)) {
    char* value = argv[at + 1];
    std::memset(value, 'x', std::strlen(value));
  }
}

int run_process(int argc, char** argv) {
  // The relay token and the pairing key are the agent's own: no child it starts sees them.
  runtime::withhold_from_children({"CODEX_RELAY_TOKEN", "CODEX_PAIRING_KEY"});
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
      args.emplace_back(argv[i]);
      if (!runtime::is_valid_utf8(args.back())) {
        print_error(Error("argument " + std::to_string(i) + " is not valid UTF-8"));
        return 1;
      }
    }
    hide_secret_arguments(argv, args);

    // One thread runs every task. The agent's work is I/O: waiting on pipes and sockets, and
    // per event a few microseconds of parsing and sealing. Blocking work (files, git) goes to
    // the blocking pool. A second loop thread would add no useful parallelism and would cost
    // a wake-up of the other thread for nearly every event handed from the provider's reader
    // to the relay's writer.
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      print_error(Error(std::string("Failed building the Runtime: ") + e.what()));
      return 1;
    }
    asio::io_context& io = *runtime;
    std::promise<Result<void>> outcome;
    auto finished = outcome.get_future();
    asio::co_spawn(io, run(std::move(args)), [&](std::exception_ptr ex, Result<void> result) {
      if (ex) {
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          outcome.set_value(Error(e.what()));
        } catch (...) {
          outcome.set_value(Error("unexpected failure"));
        }
      } else {
        outcome.set_value(std::move(result));
      }
      io.stop();
    });

    run_loop(io);

    Result<void> result = finished.get();
    if (!result) {
      print_error(result.error());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    print_error(Error(e.what()));
    return 1;
  } catch (...) {
    print_error(Error("unexpected failure"));
    return 1;
  }
}

}  // namespace

int main_entry(int argc, char** argv) {
  // OpenSSL's error texts are loaded only as far as they are needed: the TLS ones, which say
  // why a handshake failed, when the first TLS context is made (OpenSSL does that by itself).
  // Loading every library's texts up front builds a table of thousands of entries and touches
  // about half a megabyte of the crypto library that an agent connected without TLS never uses.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  const int status = run_process(argc, argv);
  // What was printed, the final error above all, reaches the terminal before the end.
  runtime::flush_console();
  return status;
}

}  // namespace zorvane::app
