#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvane::test::Outcome;
using zorvane::test::read_file;
using zorvane::test::TempDir;

const fs::path kFixtures = fs::path(ZV_SOURCE_DIR) / "tests" / "fixtures";

const std::string kNoLaunchd = "Error: launchd は macOS でのみ利用できます\n";
const std::string kOneDaemonFlag =
    "Error: daemon オプションは1つだけ指定してください (--daemon-install / --daemon-uninstall / "
    "--daemon-status / --daemon-logs)\n";

/// Arguments that keep a started agent off the network and the browser: the relay port
/// refuses connections and the Codex program does not exist, so a Codex run ends at once.
const std::vector<std::string> kOffline = {"--no-open", "--server", "http://127.0.0.1:1",
                                           "--codex-bin", "/nonexistent/zv-test-codex"};

std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

/// zv in an empty environment but for a temporary HOME (also its working directory) and PATH.
zorvane::test::Command zv(const std::vector<std::string>& args, const fs::path& home) {
  zorvane::test::Command c = zorvane::test::zv_command(args, home);
  c.cwd = home;
  c.timeout = 20s;
  return c;
}

Outcome run_zv(const std::vector<std::string>& args, const fs::path& home) {
  return zorvane::test::run(zv(args, home));
}

std::vector<std::string> with_offline(std::vector<std::string> args) {
  args.insert(args.end(), kOffline.begin(), kOffline.end());
  return args;
}

/// Starts the agent and waits until `saved(file text)` holds (the configuration is saved
/// before the agent goes on), then stops it.
template <class Saved>
Outcome start_agent_until(const zorvane::test::Command& command, const fs::path& file,
                          Saved saved) {
  return zorvane::test::run_until(command, [&](zorvane::test::Spawned&) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return saved(text.str());
  });
}

TEST(HelpFixtureTest, HasTheLayoutOfTheHelpText) {
  const std::string help = read_file(kFixtures / "help.txt");
  ASSERT_TRUE(help.ends_with("  zv daemon logs -f\n\n"));
  const auto lines = zorvane::test::read_lines(kFixtures / "help.txt");
  ASSERT_EQ(lines.size(), 73u);
  EXPECT_EQ(lines[72], "");
  EXPECT_EQ(lines[0], "Zorvane CLI (zv)");
  // Columns count from 1: "#" in column 29 and 20, descriptions from column 32.
  for (const int n : {4, 5}) EXPECT_EQ(lines[n - 1].find('#'), 28u) << n;
  for (int n = 14; n <= 19; ++n) EXPECT_EQ(lines[n - 1].find('#'), 19u) << n;
  for (int n = 22; n <= 33; ++n) {
    const std::string& line = lines[n - 1];
    ASSERT_GT(line.size(), 31u) << n;
    EXPECT_EQ(line[30], ' ') << n;
    EXPECT_NE(line[31], ' ') << n;
  }
  for (const int n : {6, 12, 20, 34, 61, 64}) EXPECT_EQ(lines[n - 1], "") << n;
}

TEST(DispatchTest, HelpIsPrintedForHelpFlagsAnywhereAndForTheHelpWord) {
  TempDir home;
  const std::string help = read_file(kFixtures / "help.txt");
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"-h"},
      {"help"},
      {"--help", "login"},
      {"login", "-h"},
      {"mcp", "--help"},
      {"x", "y", "-h"},
      {"help", "--token", "t"},
      {"--token", "--help"},
      {"-cc", "--token", "t", "--help"},
  };
  for (const auto& args : cases) {
    const Outcome o = run_zv(args, home.path());
    EXPECT_EQ(o.exit_code, 0) << describe(args);
    EXPECT_EQ(o.out, help) << describe(args);
    EXPECT_EQ(o.err, "") << describe(args);
  }
  EXPECT_TRUE(fs::is_empty(home.path())) << "help must not write a configuration file";
}

TEST(DispatchTest, DaemonCommandsAndFlags) {
  TempDir home;
  const std::string usage = read_file(kFixtures / "daemon_usage.txt");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"daemon"}, 0, usage, ""},
      {{"daemon", "help"}, 0, usage, ""},
      {{"daemon", "-h"}, 0, usage, ""},
      {{"daemon", "--help", "install"}, 0, usage, ""},
      {{"daemon", "start"}, 1, "", "Error: unknown daemon command: start\n"},
      {{"daemon", "Install"}, 1, "", "Error: unknown daemon command: Install\n"},
      {{"daemon", "HELP"}, 1, "", "Error: unknown daemon command: HELP\n"},
      {{"daemon", "--daemon-install"}, 1, "", "Error: unknown daemon command: --daemon-install\n"},
      {{"daemon", ""}, 1, "", "Error: unknown daemon command: \n"},
      {{"daemon", "install", "--token", "t"}, 1, "", kNoLaunchd},
      {{"daemon", "uninstall", "extra"}, 1, "", kNoLaunchd},
      {{"daemon", "status"}, 1, "", kNoLaunchd},
      {{"daemon", "logs", "-f"}, 1, "", kNoLaunchd},
      {{"--daemon-install", "--token", "t"}, 1, "", kNoLaunchd},
      {{"--daemon-uninstall"}, 1, "", kNoLaunchd},
      {{"--daemon-status"}, 1, "", kNoLaunchd},
      {{"-n", "5", "--daemon-logs"}, 1, "", kNoLaunchd},
      {{"--daemon-logs", "--help"}, 1, "", kNoLaunchd},
      {{"help", "--daemon-status"}, 1, "", kNoLaunchd},
      {{"mcp", "--daemon-status"}, 1, "", kNoLaunchd},
      {{"--daemon-status", "--daemon-status"}, 1, "", kOneDaemonFlag},
      {{"--daemon-install", "--help", "--daemon-logs"}, 1, "", kOneDaemonFlag},
      {{"x", "--daemon-uninstall", "y", "--daemon-status"}, 1, "", kOneDaemonFlag},
  };
  for (const auto& c : cases) {
    const Outcome o = run_zv(c.args, home.path());
    EXPECT_EQ(o.exit_code, c.exit_code) << describe(c.args);
    EXPECT_EQ(o.out, c.out) << describe(c.args);
    EXPECT_EQ(o.err, c.err) << describe(c.args);
  }
  EXPECT_TRUE(fs::is_empty(home.path())) << "daemon commands must not write a configuration file";
}

TEST(DispatchTest, ArgumentThatIsNotUtf8IsRefused) {
  TempDir home;
  const Outcome o = run_zv({"--name", "bad\xFF"}, home.path());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
  EXPECT_EQ(o.out, "");
}

/// The configuration file a start with `kOffline` and the token "t" writes, with the
/// generated identifiers left as @AGENT_ID@ and @PAIRING_KEY@.
std::string expected_first_start(const std::string& provider) {
  return "{\n"
         "  \"server\": \"http://127.0.0.1:1\",\n"
         "  \"token\": \"t\",\n"
         "  \"agent_id\": \"@AGENT_ID@\",\n"
         "  \"name\": \"@AGENT_ID@\",\n"
         "  \"pairing_key\": \"@PAIRING_KEY@\",\n"
         "  \"machine_id\": \"@AGENT_ID@\",\n"
         "  \"open_browser\": false,\n"
         "  \"provider\": \"" +
         provider +
         "\",\n"
         "  \"codex_bin\": \"/nonexistent/zv-test-codex\",\n"
         "  \"codex_home\": null,\n"
         "  \"codex_model\": null,\n"
         "  \"claude_bin\": \"claude\",\n"
         "  \"claude_model\": null,\n"
         "  \"claude_agent\": null,\n"
         "  \"claude_permission_mode\": null,\n"
         "  \"claude_settings\": null,\n"
         "  \"opencode_bin\": \"opencode\",\n"
         "  \"opencode_model\": null,\n"
         "  \"opencode_agent\": null,\n"
         "  \"opencode_attach\": null,\n"
         "  \"opencode_host\": null,\n"
         "  \"opencode_port\": null,\n"
         "  \"opencode_username\": null,\n"
         "  \"opencode_password\": null,\n"
         "  \"gemini_bin\": \"gemini\",\n"
         "  \"gemini_model\": null,\n"
         "  \"gemini_approval_mode\": null,\n"
         "  \"gemini_yolo\": false,\n"
         "  \"kimi_bin\": \"kimi\",\n"
         "  \"kimi_model\": null,\n"
         "  \"kimi_agent\": null,\n"
         "  \"kimi_config_file\": null\n"
         "}";
}

struct Ids {
  std::string agent_id, pairing_key;
};

/// The text of the string value of `key` in a saved file (no escapes expected), or "".
std::string value_of(const std::string& text, const std::string& key) {
  const std::string opening = "\n  \"" + key + "\": \"";
  const auto start = text.find(opening);
  if (start == std::string::npos) return "";
  const auto from = start + opening.size();
  const auto end = text.find('"', from);
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

/// Reads the generated identifiers of a saved file and checks their forms.
Ids ids_of(const std::string& text) {
  const Ids ids{value_of(text, "agent_id"), value_of(text, "pairing_key")};
  EXPECT_EQ(ids.agent_id.size(), 14u) << text;
  EXPECT_TRUE(ids.agent_id.starts_with("agent-")) << text;
  EXPECT_EQ(ids.agent_id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << text;
  EXPECT_EQ(ids.pairing_key.size(), 44u) << text;
  EXPECT_TRUE(ids.pairing_key.ends_with("=")) << text;
  return ids;
}

std::string fill(std::string text, const Ids& ids) {
  for (const auto& [mark, value] :
       {std::pair{std::string("@AGENT_ID@"), ids.agent_id}, {"@PAIRING_KEY@", ids.pairing_key}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

TEST(NormalStartTest, SavesOwnerOnlyConfigurationAndRemembersIt) {
  TempDir home;
  const fs::path file = home.path() / ".zorvane" / "config.json";
  // A Codex start whose program is missing ends by itself after saving and registering.
  const Outcome first = run_zv(with_offline({"--token", "t"}), home.path());
  ASSERT_TRUE(fs::exists(file)) << first.err;
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_TRUE(first.err.starts_with("エージェント登録に失敗しました: ")) << first.err;
  EXPECT_NE(first.err.find("\nError: "), std::string::npos) << first.err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string saved = read_file(file);
  const Ids ids = ids_of(saved);
  EXPECT_EQ(saved, fill(expected_first_start("codex"), ids));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(file.parent_path()), {}),
            std::vector<fs::path>{file});

  // The second start passes no token: the file's token, identifiers and settings are used.
  const Outcome second = run_zv({"--name", "renamed"}, home.path());
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_TRUE(second.err.starts_with("エージェント登録に失敗しました: ")) << second.err;
  std::string renamed = fill(expected_first_start("codex"), ids);
  renamed.replace(renamed.find("\"name\": \"" + ids.agent_id + "\""),
                  std::string("\"name\": \"" + ids.agent_id + "\"").size(),
                  "\"name\": \"renamed\"");
  EXPECT_EQ(read_file(file), renamed);
}

TEST(NormalStartTest, ShortcutAndExistingWorldReadableFile) {
  TempDir home;
  const fs::path file = home.path() / ".zorvane" / "config.json";
  home.write(".zorvane/config.json", R"({"token": "t", "token": "duplicate"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // "login" after the first argument is an ignored word; the Claude shortcut is kept.
  const Outcome o = start_agent_until(
      zv(with_offline({"-cc", "login", "--token", "t"}), home.path()), file,
      [](const std::string& text) { return text.find("\"provider\"") != std::string::npos; });
  const std::string saved = read_file(file);
  ASSERT_NE(saved.find("\"provider\""), std::string::npos) << o.err;
  EXPECT_EQ(saved, fill(expected_first_start("claude"), ids_of(saved)));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(NormalStartTest, CapitalHelpStartsTheAgentAndBareConfigNameUsesTheWorkingDirectory) {
  TempDir home;
  TempDir work;
  auto command = zv(with_offline({"HELP", "--token", "t"}), home.path());
  command.cwd = work.path();
  command.env["CODEX_AGENT_CONFIG"] = "zv.json";
  const Outcome o = zorvane::test::run(command);
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_EQ(o.out.find("Usage:"), std::string::npos) << o.out;
  ASSERT_TRUE(fs::exists(work.path() / "zv.json")) << o.err;
  const std::string saved = read_file(work.path() / "zv.json");
  EXPECT_EQ(saved, fill(expected_first_start("codex"), ids_of(saved)));
  EXPECT_TRUE(fs::is_empty(home.path()));

  // A blank CODEX_AGENT_CONFIG falls back to the home directory.
  command.env["CODEX_AGENT_CONFIG"] = "   ";
  const fs::path in_home = home.path() / ".zorvane" / "config.json";
  const Outcome fallback = zorvane::test::run(command);
  EXPECT_TRUE(fs::exists(in_home)) << fallback.err;
}

/// An executable shell script standing in for the Codex program.
fs::path fake_codex(const TempDir& dir, const std::string& script) {
  const fs::path path = dir.write("fake-codex", "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(StartFailureTest, ChildrenDoNotSeeTheAgentsSecretsAndAFailedHandshakeSaysSo) {
  TempDir home;
  // Records its environment, reads the "initialize" request and ends without answering.
  const fs::path codex = fake_codex(home, "env > \"$0.env\"\nread request\n");
  auto command = zv({"--no-open", "--server", "http://127.0.0.1:1", "--codex-bin", codex.string()},
                    home.path());
  command.env["CODEX_RELAY_TOKEN"] = "token-for-the-agent-only";
  command.env["CODEX_PAIRING_KEY"] = "key-for-the-agent-only";
  command.env["https_proxy"] = "http://127.0.0.1:1";
  command.env["ZV_TEST_KEPT"] = "kept";
  const Outcome o = zorvane::test::run(command);
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_TRUE(o.err.ends_with("\nError: the Codex app-server \"" + codex.string() +
                              "\" failed its handshake\n\nCaused by:\n    response dropped\n"))
      << o.err;
  const std::string env = "\n" + read_file(codex.string() + ".env");
  EXPECT_EQ(env.find("CODEX_RELAY_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("CODEX_PAIRING_KEY"), std::string::npos) << env;
  EXPECT_EQ(env.find("-for-the-agent-only"), std::string::npos) << env;
  EXPECT_NE(env.find("\nhttps_proxy=http://127.0.0.1:1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nZV_TEST_KEPT=kept\n"), std::string::npos) << env;
}

TEST(StartFailureTest, UnusableRelayUrlSaysWhichUrlAndWhereToSetIt) {
  TempDir home;
  // Answers "initialize" and then reads until the agent has gone.
  const fs::path codex = fake_codex(home,
                                    "read request\n"
                                    "echo '{\"id\":1,\"result\":{}}'\n"
                                    "exec cat >/dev/null\n");
  const Outcome o = run_zv(
      {"--token", "t", "--no-open", "--server", "ftp://127.0.0.1:1", "--codex-bin", codex.string()},
      home.path());
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_TRUE(o.err.ends_with(
      "\nError: cannot use the relay server URL \"ftp://127.0.0.1:1\"\n\n"
      "Caused by:\n    unsupported scheme: ftp\n\n"
      "hint: give the relay server's http(s) or ws(s) URL with --server or CODEX_RELAY_SERVER\n"))
      << o.err;
}

TEST(StartFailureTest, ServerUrlWithCredentialsIsRefusedBeforeAnythingIsShownOrSaved) {
  const std::string refused =
      "Error: cannot use the relay server URL \"http://127.0.0.1:1\"\n\nCaused by:\n    "
      "credentials in the URL are not accepted\n\nhint: give the relay server's URL without a "
      "user name or password with --server or CODEX_RELAY_SERVER\n";
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string server_variable;
  } cases[] = {
      {"agent start", {"--token", "t", "--server", "http://alice:pw-secret@127.0.0.1:1/"}, ""},
      {"login", {"login", "--server", "http://alice:pw-secret@127.0.0.1:1"}, ""},
      {"start without a token", {}, "http://alice:pw-secret@127.0.0.1:1"},
      {"no scheme", {"--token", "t", "--server", "alice:pw-secret@127.0.0.1:1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto command = zv(c.args, home.path());
    if (!c.server_variable.empty()) command.env["CODEX_RELAY_SERVER"] = c.server_variable;
    command.argv.insert(command.argv.end(), {"--no-open", "--codex-bin", "/nonexistent/codex"});
    const Outcome o = zorvane::test::run(command);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    if (c.name == "no scheme") {
      EXPECT_EQ(o.err, "Error: cannot use the relay server URL \"https://127.0.0.1:1\"" +
                           refused.substr(refused.find("\n\nCaused by:")));
    } else {
      EXPECT_EQ(o.err, refused);
    }
    EXPECT_TRUE(fs::is_empty(home.path())) << "nothing saved";
  }
}

}  // namespace
}  // namespace zorvane::app
