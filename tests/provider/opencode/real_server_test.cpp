// Drives the real OpenCode server (installed from the lock file in tests/peers by
// scripts/setup) whose only model provider is our mock model server on a loopback port. The
// server runs offline: its own update, model-list and language-server downloads are switched
// off, its configuration folder already holds the plugin it would otherwise install with npm,
// and npm's registry is a closed loopback port.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/opencode_server/fake_opencode.hpp"
#include "tests/provider/opencode/adapter_harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::opencode::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::EventMatch;

// ZV_SOURCE_DIR is a compile-time path to the source tree, so the binary and the mock model script
// are found without any installed copies.
const std::string kOpenCode = ZV_SOURCE_DIR "/tests/peers/node_modules/.bin/opencode";
const std::string kModelServer = ZV_SOURCE_DIR "/tests/fakes/model_server/server.js";
// What the mock model streams for a plain prompt; both the summed deltas and the final text parts
// must equal it.
const std::string kReply = "Hello from the mock model.";
// Shared by serve() and started_settings(), so a server started by a test and an adapter told the
// password agree.
const std::string kPassword = "real-server-pw";

// Every adapter event carries its method parameters under payload.params.
const Json& params_of(const Json& event) {
  return event["payload"]["params"];
}

/// Events of `thread_id`.
EventMatch on_thread(const std::string& thread_id, EventMatch match) {
  // The wrapped match runs first and the "payload" check guards the lookup. A missing threadId
  // reads as "", so such events never match a real thread.
  return [thread_id, match = std::move(match)](const Json& e) {
    return match(e) && e.contains("payload") &&
           e["payload"]["params"].value("threadId", "") == thread_id;
  };
}

/// The adapter, and the events of one turn of a thread: up to its "turn/completed" and the
/// server's "session.idle" for it, whichever comes last.
class RealAdapter : public Adapter {
 public:
  using Adapter::Adapter;
  // Returns the new turn id, or "" when the answer is not an object, so callers can compare it
  // with later turn/completed params.
  std::string start_turn(const std::string& thread_id, const std::string& text) {
    const Json answer = ok("turn/start", turn_params(thread_id, text));
    return answer.is_object() ? answer.value("turnId", "") : "";
  }
  // "turn/completed" and the server's "session.idle" can arrive in either order. Each until()
  // returns the events up to the first one matching either, so the loop keeps waiting, up to 60 s
  // per round, until both have been seen, collecting everything in order.
  std::vector<Json> turn_events(const std::string& thread_id) {
    std::vector<Json> seen;
    bool completed = false, idle = false;
    while (!completed || !idle) {
      const EventMatch end = on_thread(thread_id, [](const Json& e) {
        return test::notification_is("turn/completed")(e) || server_event_is("session.idle")(e);
      });
      auto more = until(end, std::chrono::seconds(60));
      if (more.empty() || !end(more.back())) break;  // until() has failed the test
      completed = completed || test::notification_is("turn/completed")(more.back());
      idle = idle || server_event_is("session.idle")(more.back());
      seen.insert(seen.end(), more.begin(), more.end());
    }
    return seen;
  }
};

/// The status a turn's events end it with.
std::string status_of(const std::vector<Json>& events) {
  // Uses the first turn/completed only. The sentinel makes a missing completion show up readably
  // in the EXPECT_EQ failure.
  for (const Json& e : events) {
    if (test::notification_is("turn/completed")(e)) return params_of(e)["status"];
  }
  return "<no turn/completed>";
}

class RealOpenCode : public ::testing::Test {
 protected:
  // Order matters here. The mock model server must be up first, because its first stdout line is
  // JSON giving the port the provider config points at; the config, lock file and node_modules
  // must exist before any server is launched through the wrapper.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kOpenCode))
        << kOpenCode << " is missing: run scripts/setup";
    test::Command model_server;
    model_server.argv = {"node", kModelServer};
    // Kept for the whole test so the test can read the mock model's request log later and compare
    // its pid against the process's children.
    models_.emplace(model_server);
    const std::optional<std::string> first = models_->read_line(20s);
    ASSERT_TRUE(first) << "mock model server did not start: " << models_->err();
    const int model_port = Json::parse(*first).at("port").get<int>();

    // bash is set to "ask", so every shell tool call reaches the adapter as a permission prompt,
    // which the permission and item cases depend on.
    const Json config = {
        {"$schema", "https://opencode.ai/config.json"},
        {"autoupdate", false},
        {"model", "mock/mock-model"},
        {"permission", {{"bash", "ask"}}},
        {"provider",
         {{"mock",
           {{"models", {{"mock-model", {{"name", "Mock model"}}}}},
            {"name", "Mock"},
            {"npm", "@ai-sdk/openai-compatible"},
            {"options",
             {{"apiKey", "none"},
              {"baseURL", "http://127.0.0.1:" + std::to_string(model_port) + "/v1"}}}}}}},
        {"share", "disabled"}};
    home_.write(".config/opencode/opencode.json", config.dump(2));
    // The server adds its plugin package to this folder with npm unless the lock file
    // already names it.
    home_.write(
        ".config/opencode/package-lock.json",
        R"({"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})");
    std::filesystem::create_directories(home_.path() / ".config/opencode/node_modules");
    std::filesystem::create_directories(project());

    const std::string home = home_.path().string();
    // The wrapper cds into project(), so files a tool writes land where the tests check. env -i
    // drops the caller's whole environment, then sets PATH, a temporary HOME and XDG folders under
    // it, and the offline switches. OPENCODE_SERVER_PASSWORD is the only variable forwarded from
    // the caller, so the password the adapter or serve() sets is what the server receives.
    const auto path = bin_.write(
        "opencode",
        "#!/bin/sh\n"
        "cd \"" +
            project().string() +
            "\" || exit 1\n"
            "exec env -i PATH=/usr/bin:/bin HOME=\"" +
            home + "\" XDG_CONFIG_HOME=\"" + home + "/.config\" XDG_DATA_HOME=\"" + home +
            "/.local/share\" XDG_CACHE_HOME=\"" + home + "/.cache\" XDG_STATE_HOME=\"" + home +
            "/.local/state\" OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 "
            "OPENCODE_DISABLE_LSP_DOWNLOAD=1 npm_config_registry=http://127.0.0.1:" +
            std::to_string(free_port()) +
            "/ OPENCODE_SERVER_PASSWORD=\"$OPENCODE_SERVER_PASSWORD\" \"" + kOpenCode +
            "\" \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    // Used as the server binary both by adapters (through started_settings) and by serve().
    wrapper_ = path.string();
  }

  std::filesystem::path project() const { return home_.path() / "project"; }

  // A fresh free port makes each adapter launch its own server instead of meeting another one.
  OpenCodeSettings started_settings() const {
    OpenCodeSettings settings;
    settings.bin = wrapper_;
    settings.port = free_port();
    settings.password = kPassword;
    return settings;
  }

  /// Starts the server from the test (as a user would) on `port`; waits until it listens.
  std::unique_ptr<test::Spawned> serve(std::uint16_t port) {
    // --print-logs makes the "listening on" line appear in the output read here. When output ends
    // or a 60 s read times out, the failure is recorded but the process is still returned, so the
    // caller can read err() or kill it.
    test::Command command;
    command.argv = {wrapper_, "serve", "--port", std::to_string(port), "--print-logs"};
    command.env = {{"OPENCODE_SERVER_PASSWORD", kPassword}};
    auto server = std::make_unique<test::Spawned>(command);
    while (auto line = server->read_line(60s)) {
      if (line->find("listening on") != std::string::npos) return server;
    }
    ADD_FAILURE() << "the server did not start: " << server->err();
    return server;
  }

  // home_ holds the config, the server's data and the project folder; bin_ holds only the wrapper
  // script.
  test::TempDir home_;
  test::TempDir bin_;
  std::string wrapper_;
  std::optional<test::Spawned> models_;
};

// One adapter runs every scenario in sequence, and later blocks rely on earlier ones. "t-again"
// needs the "always" answer given in "t-always", and the resume of "t-items" counts the turns made
// before it.
TEST_F(RealOpenCode, TurnsFailuresPermissionsAndInterruptsOnAStartedServer) {
  RealAdapter adapter(started_settings());
  // On a busy machine the server may take longer to start than the readiness wait lasts; the
  // turns below need it listening, which its stream's first event shows.
  adapter.until(server_event_is("server.connected"), 120s);

  {
    SCOPED_TRACE("a turn with streamed text");
    adapter.start_turn("t-text", "Say hello");
    const std::vector<Json> events = adapter.turn_events("t-text");
    EXPECT_EQ(status_of(events), "200 OK");
    std::string streamed, answered;
    for (const Json& e : events) {
      if (server_event_is("message.part.delta")(e)) {
        // Text arrives twice: as message.part.delta server events and as the final parts of the
        // "response" stream. Each must add up to the whole reply.
        streamed += params_of(e)["json"]["properties"].value("delta", "");
      }
      if (test::notification_is("opencode/stream")(e) && params_of(e)["stream"] == "response") {
        for (const Json& part : params_of(e)["json"]["parts"]) {
          if (part.value("type", "") == "text") answered += part.value("text", "");
        }
      }
    }
    EXPECT_EQ(streamed, kReply);
    EXPECT_EQ(answered, kReply);
  }
  {
    SCOPED_TRACE("a shell command as items, read back from the server, and the next turn");
    // The bracketed marker makes the mock model request a bash call. Because bash is "ask", the
    // turn stops at a permission request, which must be answered before the turn can finish.
    const std::string turn_id = adapter.start_turn("t-items", "Run it [bash:echo from-the-tool]");
    std::vector<Json> events = adapter.until(test::kind_is("server_request"));
    ASSERT_TRUE(!events.empty() && test::kind_is("server_request")(events.back()));
    adapter.respond(events.back()["payload"]["id"].get<std::uint64_t>(), {{"decision", "accept"}});
    // Appended so the item list covers the turn from its start through its end, not just the part
    // after the answer.
    const std::vector<Json> rest = adapter.turn_events("t-items");
    events.insert(events.end(), rest.begin(), rest.end());
    Json turn = nullptr;
    for (const Json& e : events) {
      if (test::notification_is("turn/completed")(e)) turn = params_of(e)["turn"];
    }
    EXPECT_EQ(turn, Json({{"id", turn_id}, {"status", "completed"}, {"error", nullptr}}));
    const std::vector<Json> items = test::completed_items(events);
    // User message, command execution and agent message, in that order; the agent text echoes the
    // tool output.
    ASSERT_EQ(items.size(), 3u) << Json(items).dump();
    EXPECT_EQ(items[0]["content"][0]["text"], "Run it [bash:echo from-the-tool]");
    EXPECT_EQ(items[1]["type"], "commandExecution");
    EXPECT_EQ(items[1]["command"], "echo from-the-tool");
    EXPECT_EQ(items[1]["aggregatedOutput"], "from-the-tool\n");
    EXPECT_EQ(items[1]["exitCode"], 0);
    EXPECT_EQ(items[1]["status"], "completed");
    EXPECT_EQ(items[2]["type"], "agentMessage");
    EXPECT_EQ(items[2]["text"], "tool said: from-the-tool");

    // thread/read rebuilds the turn from the server's stored history. The command and answer items
    // must equal the streamed ones exactly, while the user item is compared only by its content.
    const Json read = adapter.ok("thread/read", {{"threadId", "t-items"}});
    ASSERT_EQ(read["turns"].size(), 1u) << read.dump();
    const Json& kept = read["turns"][0];
    EXPECT_EQ(kept["status"], "completed");
    ASSERT_EQ(kept["items"].size(), 3u) << kept.dump();
    EXPECT_EQ(kept["items"][0]["content"], items[0]["content"]);
    EXPECT_EQ(kept["items"][1], items[1]) << "the server's record is what the console saw";
    EXPECT_EQ(kept["items"][2], items[2]);

    adapter.start_turn("t-items", "second question");
    EXPECT_EQ(status_of(adapter.turn_events("t-items")), "200 OK");
    // The mock model logs each request on stdout. Reading stops at the first request that has both
    // the new question and the first turn's answer, or after 10 s without a line.
    bool continued = false;
    while (!continued) {
      const std::optional<std::string> line = models_->read_line(10s);
      if (!line) break;
      continued = line->find("second question") != std::string::npos &&
                  line->find("tool said: from-the-tool") != std::string::npos;
    }
    EXPECT_TRUE(continued) << "the model's second request carries the first exchange";
    EXPECT_EQ(adapter.ok("thread/resume", {{"threadId", "t-items"}})["turns"].size(), 2u);
  }
  {
    SCOPED_TRACE("a turn whose model call fails");
    // The marker makes the mock model's call fail; the turn must end with "error: <message>" and
    // an opencode/error notification carrying the same text.
    adapter.start_turn("t-fail", "Please [fail]");
    const std::vector<Json> events = adapter.turn_events("t-fail");
    EXPECT_EQ(status_of(events), "error: mock model failure");
    bool reported = false;
    for (const Json& e : events) {
      reported =
          reported || (test::notification_is("opencode/error")(e) &&
                       params_of(e)["message"] == "opencode turn failed: mock model failure");
    }
    EXPECT_TRUE(reported);
  }
  struct Answer {
    const char* name;
    Json answer;
    bool runs;
  };
  // Each name also names the thread and the file the command writes; runs says whether that file
  // must exist afterwards.
  const Answer answers[] = {
      {"once", {{"decision", "accept"}}, true},
      {"reject", {{"decision", "decline"}}, false},
      {"always", {{"decision", "acceptForSession"}}, true},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(std::string("a permission prompt answered ") + a.name);
    const std::string thread_id = std::string("t-") + a.name;
    const std::string file = std::string(a.name) + ".txt";
    const std::string turn_id =
        adapter.start_turn(thread_id, "Run it [bash:echo ran > " + file + "]");
    const std::vector<Json> asked = adapter.until(test::kind_is("server_request"));
    ASSERT_TRUE(!asked.empty() && test::kind_is("server_request")(asked.back()));
    const Json& request = asked.back()["payload"];
    EXPECT_EQ(request["method"], "opencode/permission");
    EXPECT_EQ(request["params"]["threadId"], thread_id);
    EXPECT_EQ(request["params"]["turnId"], turn_id);
    EXPECT_EQ(request["params"]["event"]["permission"], "bash");
    adapter.respond(request["id"].get<std::uint64_t>(), a.answer);
    EXPECT_EQ(status_of(adapter.turn_events(thread_id)), "200 OK");
    // Checked in project() because the wrapper starts the server there.
    EXPECT_EQ(std::filesystem::exists(project() / file), a.runs) << "what the tool did";
  }
  {
    // A new thread runs bash with no prompt at all, so an "always" answer outlives the thread it
    // was given in.
    SCOPED_TRACE("what was allowed always is asked no more");
    adapter.start_turn("t-again", "Again [bash:echo again > again.txt]");
    const std::vector<Json> events = adapter.turn_events("t-again");
    EXPECT_EQ(status_of(events), "200 OK");
    for (const Json& e : events) EXPECT_FALSE(test::kind_is("server_request")(e)) << e.dump();
    EXPECT_TRUE(std::filesystem::exists(project() / "again.txt"));
  }
  {
    SCOPED_TRACE("an interrupted turn");
    const std::string turn_id = adapter.start_turn("t-hang", "Think [hang]");
    // Waits for the first streamed delta so the interrupt hits a turn that is really in progress;
    // the marker keeps the model from ever finishing.
    adapter.until(on_thread("t-hang", server_event_is("message.part.delta")));
    auto interrupted = adapter.call("turn/interrupt", {{"threadId", "t-hang"}});
    ASSERT_TRUE(interrupted) << interrupted.error().message();
    EXPECT_EQ(*interrupted, Json({{"ok", true}, {"turnId", turn_id}}));
    const std::vector<Json> events = adapter.turn_events("t-hang");
    EXPECT_EQ(status_of(events), "interrupted");
    // A new turn on the same thread succeeds only if the interrupt left the server session idle
    // rather than busy.
    adapter.start_turn("t-hang", "Say hello");
    EXPECT_EQ(status_of(adapter.turn_events("t-hang")), "200 OK") << "the session was aborted";
  }
}

/// The started server (the one child of this process that is no mock model server) and the
/// password in its environment.
struct ServerProcess {
  // 0 means no such child was found.
  int pid = 0;
  std::string password;
  std::string command_line;
};

// Any child that is not the mock model server is taken as the server, and the last one found wins.
// The wrapper execs, so the child's pid is the server's. /proc/<pid>/environ holds NUL-separated
// entries, and 25 is the length of "OPENCODE_SERVER_PASSWORD=".
ServerProcess started_server(int model_server) {
  ServerProcess server;
  for (int pid : test::own_children()) {
    if (pid == model_server) continue;
    server.pid = pid;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string environment = test::read_file(dir + "/environ");
    for (std::size_t at = 0; at < environment.size();) {
      // The last entry may lack a trailing NUL; find then returns npos and min clamps it to the
      // end.
      const std::size_t end = std::min(environment.find('\0', at), environment.size());
      const std::string entry = environment.substr(at, end - at);
      if (entry.starts_with("OPENCODE_SERVER_PASSWORD=")) server.password = entry.substr(25);
      at = end + 1;
    }
    server.command_line = test::read_file(dir + "/cmdline");
  }
  return server;
}

TEST_F(RealOpenCode, AStartedServerKeepsOtherClientsOutAndIsStartedAgainWhenItDies) {
  OpenCodeSettings settings = started_settings();
  // With no configured password the adapter must make one of its own for the server it starts.
  settings.password.reset();
  const std::uint16_t port = *settings.port;
  RealAdapter adapter(settings);
  adapter.until(server_event_is("server.connected"), 120s);
  const ServerProcess first = started_server(models_->pid());
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ(first.password.size(), 64u);
  EXPECT_EQ(first.command_line.find(first.password), std::string::npos)
      << "the password is in the server's command line";
  // A request without the password and one with a wrong password must both be refused with 401,
  // and only the generated password is let in.
  EXPECT_EQ(session_status(port), 401u) << "a client without the password is let in";
  EXPECT_EQ(session_status(port, "guess"), 401u);
  EXPECT_EQ(session_status(port, first.password), 200u);
  adapter.start_turn("t1", "Say hello");
  EXPECT_EQ(status_of(adapter.turn_events("t1")), "200 OK");

  ::kill(first.pid, SIGKILL);
  // The adapter reports the lost server with an opencode/server notification, then starts a new
  // one and reconnects its stream.
  adapter.until(test::notification_is("opencode/server"), 120s);
  adapter.until(server_event_is("server.connected"), 120s);
  const ServerProcess second = started_server(models_->pid());
  ASSERT_GT(second.pid, 0);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_NE(second.password, first.password) << "each start gets a password of its own";
  EXPECT_EQ(session_status(port), 401u);
  // The old password must stop working, since the new server got a different one.
  EXPECT_EQ(session_status(port, first.password), 401u);
  adapter.start_turn("t1", "Say hello");
  EXPECT_EQ(status_of(adapter.turn_events("t1")), "200 OK")
      << "the thread's session lives on in the server started again";
}

// In attach mode the test owns the server and the adapter only connects to it. Both servers share
// home_, so a session created by the first is still stored for the second.
TEST_F(RealOpenCode, AnAttachedServerKilledAndStartedAgainGetsItsStreamBack) {
  const std::uint16_t port = free_port();
  auto server = serve(port);
  OpenCodeSettings settings;
  settings.attach_url = "127.0.0.1:" + std::to_string(port);
  settings.password = kPassword;
  RealAdapter adapter(settings);
  adapter.until(server_event_is("server.connected"));
  // Proves the attached connection works before the server is killed.
  auto read = adapter.call("thread/read", {{"threadId", "t1"}});
  ASSERT_TRUE(read) << read.error().message();

  server->kill(SIGKILL);
  // Waiting for the old process to end lets the new one bind the same port.
  server->wait(10s);
  server = serve(port);
  // A reconnection that reaches the server while it is still starting may get no answer; it
  // is given up after the 30 s limit for a reply's header and tried again.
  adapter.until(server_event_is("server.connected"), 60s);
  adapter.start_turn("t1", "Say hello");
  EXPECT_EQ(status_of(adapter.turn_events("t1")), "200 OK")
      << "the thread's session lives on in the restarted server";
}

// Another program already listens on the chosen port. The adapter must refuse with this exact
// error and send it nothing: an empty request log shows the prompt never left the adapter.
TEST_F(RealOpenCode, APortTakenByAnotherProgramIsNotHandedThePrompt) {
  test::FakeOpenCode other;
  OpenCodeSettings settings = started_settings();
  settings.port = static_cast<std::uint16_t>(other.port());
  RealAdapter adapter(settings);
  auto turn = adapter.call("turn/start", turn_params("t1", "my private prompt"));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().message(),
            "opencode server failed: 127.0.0.1:" + std::to_string(other.port()) +
                " is already in use by another program");
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace zorvane::provider::opencode::testing
