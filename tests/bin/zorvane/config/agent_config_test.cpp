#include "bin/zorvane/config/agent_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/bin/zorvane/config/test_env.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::config {
namespace {

using test::FakeEnv;
using test::lookup;
using Edit = std::function<void(AgentConfig&)>;

/// An environment with fixed identities (so nothing is generated) and no configuration file.
FakeEnv base_env(const zorvane::test::TempDir& home) {
  return {{"HOME", home.path().string()},
          {"CODEX_AGENT_ID", "id"},
          {"CODEX_AGENT_NAME", "nm"},
          {"CODEX_PAIRING_KEY", "pk"},
          {"CODEX_AGENT_MACHINE_ID", "mid"}};
}

AgentConfig base_config() {
  AgentConfig c;
  c.agent_id = "id";
  c.name = "nm";
  c.pairing_key = "pk";
  c.machine_id = "mid";
  return c;
}

AgentConfig build(const std::vector<std::string>& args, const FakeEnv& env) {
  auto result = from_env_args_with(args, false, lookup(env));
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : AgentConfig{};
}

std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST(ParseBoolTest, AcceptsOnlyTheFourWordsTrimmedInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},
      {"on", true},
      {"  on  ", true},
      {"TRUE", true},
      {"Yes", true},
      {"\ttrue\n", true},
      {"\xE3\x80\x80on\xC2\xA0", true},
      {"", false},
      {"   ", false},
      {"y", false},
      {"2", false},
      {"0", false},
      {"off", false},
      {"no", false},
      {"false", false},
      {"truee", false},
      {"o n", false},
      {"01", false},
      {"yes!", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_bool(text), expected) << text;
}

TEST(ParseAgentProviderTest, MapsNamesAndAliasesTrimmedInAnyCase) {
  using P = AgentProvider;
  const std::pair<std::string, std::optional<P>> cases[] = {
      {"codex", P::Codex},
      {" CODEX ", P::Codex},
      {"claude", P::Claude},
      {"Claude-Code", P::Claude},
      {"claude_code", P::Claude},
      {"opencode", P::OpenCode},
      {"open-code", P::OpenCode},
      {"OPEN_CODE", P::OpenCode},
      {"gemini", P::Gemini},
      {"gemini-cli", P::Gemini},
      {"Gemini_CLI", P::Gemini},
      {"kimi", P::Kimi},
      {"kimi-cli", P::Kimi},
      {"\tkimi_cli\n", P::Kimi},
      {"\xE2\x84\xAAimi", P::Kimi},  // KELVIN SIGN lower-cases to "k"
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"foo", std::nullopt},
      {"codex-cli", std::nullopt},
      {"claude code", std::nullopt},
      {"claudecode", std::nullopt},
      {"open code", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_agent_provider(text), expected) << text;
  }
}

TEST(ParsePortTest, ReadsDecimalSixteenBitNumbersWithOptionalPlus) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"+8080", 8080},
      {"65535", 65535},
      {"00080", 80},
      {"000000000000000000000001", 1},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"80.0", std::nullopt},
      {"\xEF\xBC\x98", std::nullopt},  // FULLWIDTH DIGIT EIGHT
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port(text), expected) << text;
}

TEST(FromEnvArgsTest, DefaultsWithoutFileEnvironmentOrArguments) {
  zorvane::test::TempDir home;
  EXPECT_EQ(build({}, base_env(home)), base_config());
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "building a configuration writes nothing";
  const AgentConfig defaults = base_config();
  EXPECT_EQ(defaults.server, "http://127.0.0.1:8787");
  EXPECT_TRUE(defaults.open_browser);
  EXPECT_FALSE(defaults.gemini.yolo);
  EXPECT_EQ(defaults.provider, "codex");
  EXPECT_EQ(defaults.codex.bin, "codex");
  EXPECT_EQ(defaults.claude.bin, "claude");
  EXPECT_EQ(defaults.opencode.bin, "opencode");
  EXPECT_EQ(defaults.gemini.bin, "gemini");
  EXPECT_EQ(defaults.kimi.bin, "kimi");
}

TEST(FromEnvArgsTest, EachValueOptionSetsItsOwnFieldUntrimmed) {
  zorvane::test::TempDir home;
  const std::string v = "  some value ";
  const std::pair<std::string, Edit> cases[] = {
      {"--server", [&](AgentConfig& c) { c.server = v; }},
      {"--token", [&](AgentConfig& c) { c.token = v; }},
      {"--agent-id", [&](AgentConfig& c) { c.agent_id = v; }},
      {"--name", [&](AgentConfig& c) { c.name = v; }},
      {"--pairing-key", [&](AgentConfig& c) { c.pairing_key = v; }},
      {"--machine-id", [&](AgentConfig& c) { c.machine_id = v; }},
      {"--provider", [&](AgentConfig& c) { c.provider = v; }},
      {"--codex-bin", [&](AgentConfig& c) { c.codex.bin = v; }},
      {"--codex-home", [&](AgentConfig& c) { c.codex.home = v; }},
      {"--codex-model", [&](AgentConfig& c) { c.codex.model = v; }},
      {"--claude-bin", [&](AgentConfig& c) { c.claude.bin = v; }},
      {"--claude-model", [&](AgentConfig& c) { c.claude.model = v; }},
      {"--claude-agent", [&](AgentConfig& c) { c.claude.agent = v; }},
      {"--claude-permission-mode", [&](AgentConfig& c) { c.claude.permission_mode = v; }},
      {"--claude-settings", [&](AgentConfig& c) { c.claude.settings = v; }},
      {"--opencode-bin", [&](AgentConfig& c) { c.opencode.bin = v; }},
      {"--opencode-model", [&](AgentConfig& c) { c.opencode.model = v; }},
      {"--opencode-agent", [&](AgentConfig& c) { c.opencode.agent = v; }},
      {"--opencode-attach", [&](AgentConfig& c) { c.opencode.attach_url = v; }},
      {"--opencode-url", [&](AgentConfig& c) { c.opencode.attach_url = v; }},
      {"--opencode-host", [&](AgentConfig& c) { c.opencode.host = v; }},
      {"--opencode-username", [&](AgentConfig& c) { c.opencode.username = v; }},
      {"--opencode-password", [&](AgentConfig& c) { c.opencode.password = v; }},
      {"--gemini-bin", [&](AgentConfig& c) { c.gemini.bin = v; }},
      {"--gemini-model", [&](AgentConfig& c) { c.gemini.model = v; }},
      {"--gemini-approval-mode", [&](AgentConfig& c) { c.gemini.approval_mode = v; }},
      {"--kimi-bin", [&](AgentConfig& c) { c.kimi.bin = v; }},
      {"--kimi-model", [&](AgentConfig& c) { c.kimi.model = v; }},
      {"--kimi-agent", [&](AgentConfig& c) { c.kimi.agent = v; }},
      {"--kimi-config-file", [&](AgentConfig& c) { c.kimi.config_file = v; }},
  };
  for (const auto& [option, edit] : cases) {
    AgentConfig expected = base_config();
    edit(expected);
    EXPECT_EQ(build({option, v}, base_env(home)), expected) << option;
    // A value option as the last argument is ignored.
    EXPECT_EQ(build({option}, base_env(home)), base_config()) << option;
  }
}

TEST(FromEnvArgsTest, FlagsAndArgumentSequences) {
  zorvane::test::TempDir home;
  struct Case {
    std::vector<std::string> args;
    Edit edit;
  };
  const Case cases[] = {
      {{"--no-open"}, [](AgentConfig& c) { c.open_browser = false; }},
      {{"--no-open", "--open"}, [](AgentConfig&) {}},
      {{"--open", "--no-open"}, [](AgentConfig& c) { c.open_browser = false; }},
      {{"-cd"}, [](AgentConfig&) {}},
      {{"-cc"}, [](AgentConfig& c) { c.provider = "claude"; }},
      {{"--claude"}, [](AgentConfig& c) { c.provider = "claude"; }},
      {{"-oc"}, [](AgentConfig& c) { c.provider = "opencode"; }},
      {{"--opencode"}, [](AgentConfig& c) { c.provider = "opencode"; }},
      {{"-gm"}, [](AgentConfig& c) { c.provider = "gemini"; }},
      {{"--gemini"}, [](AgentConfig& c) { c.provider = "gemini"; }},
      {{"-km"}, [](AgentConfig& c) { c.provider = "kimi"; }},
      {{"--kimi"}, [](AgentConfig& c) { c.provider = "kimi"; }},
      {{"-cc", "-gm"}, [](AgentConfig& c) { c.provider = "gemini"; }},
      {{"-km", "--codex"}, [](AgentConfig&) {}},
      {{"--provider", "Claude-Code", "-oc"}, [](AgentConfig& c) { c.provider = "opencode"; }},
      {{"-oc", "--provider", "Claude-Code"}, [](AgentConfig& c) { c.provider = "Claude-Code"; }},
      {{"--gemini-yolo"}, [](AgentConfig& c) { c.gemini.yolo = true; }},
      {{"--gemini-yolo", "--gemini-no-yolo"}, [](AgentConfig&) {}},
      // A value option takes the next argument whatever it looks like.
      {{"--token", "--no-open"}, [](AgentConfig& c) { c.token = "--no-open"; }},
      {{"--name", "--token", "t"}, [](AgentConfig& c) { c.name = "--token"; }},
      {{"--server", "a", "--server", "b"}, [](AgentConfig& c) { c.server = "b"; }},
      {{"--opencode-url", "u", "--opencode-attach", "a"},
       [](AgentConfig& c) { c.opencode.attach_url = "a"; }},
      {{"--opencode-attach", "a", "--opencode-url", "u"},
       [](AgentConfig& c) { c.opencode.attach_url = "u"; }},
      {{"--opencode-port", "4096"}, [](AgentConfig& c) { c.opencode.port = 4096; }},
      {{"--opencode-port", "+4096"}, [](AgentConfig& c) { c.opencode.port = 4096; }},
      {{"--opencode-port", "4096", "--opencode-port", "70000"},
       [](AgentConfig& c) { c.opencode.port = 4096; }},
      {{"--opencode-port", " 4096"}, [](AgentConfig&) {}},
      {{"--opencode-port", "abc"}, [](AgentConfig&) {}},
      // Unknown arguments, including the words of other activities, are ignored.
      {{"login", "--bogus", "x", "-c", "--token=abc", "HELP"}, [](AgentConfig&) {}},
      {{"-cc", "login"}, [](AgentConfig& c) { c.provider = "claude"; }},
      {{"--agent-id", "a1"}, [](AgentConfig& c) { c.agent_id = "a1"; }},
  };
  for (const auto& c : cases) {
    AgentConfig expected = base_config();
    c.edit(expected);
    EXPECT_EQ(build(c.args, base_env(home)), expected) << describe(c.args);
  }
}

TEST(FromEnvArgsTest, EachEnvironmentVariableSetsItsFieldUntrimmedAndBlankIsIgnored) {
  zorvane::test::TempDir home;
  const std::string v = " env value\t";
  const std::pair<std::string, Edit> cases[] = {
      {"CODEX_RELAY_SERVER", [&](AgentConfig& c) { c.server = v; }},
      {"CODEX_RELAY_TOKEN", [&](AgentConfig& c) { c.token = v; }},
      {"CODEX_AGENT_ID", [&](AgentConfig& c) { c.agent_id = v; }},
      {"CODEX_AGENT_NAME", [&](AgentConfig& c) { c.name = v; }},
      {"CODEX_PAIRING_KEY", [&](AgentConfig& c) { c.pairing_key = v; }},
      {"CODEX_AGENT_MACHINE_ID", [&](AgentConfig& c) { c.machine_id = v; }},
      {"ZORVANE_PROVIDER", [&](AgentConfig& c) { c.provider = v; }},
      {"CODEX_PROVIDER", [&](AgentConfig& c) { c.provider = v; }},
      {"CODEX_BIN", [&](AgentConfig& c) { c.codex.bin = v; }},
      {"CODEX_HOME", [&](AgentConfig& c) { c.codex.home = v; }},
      {"CODEX_MODEL", [&](AgentConfig& c) { c.codex.model = v; }},
      {"CLAUDE_BIN", [&](AgentConfig& c) { c.claude.bin = v; }},
      {"CLAUDE_MODEL", [&](AgentConfig& c) { c.claude.model = v; }},
      {"CLAUDE_AGENT", [&](AgentConfig& c) { c.claude.agent = v; }},
      {"CLAUDE_PERMISSION_MODE", [&](AgentConfig& c) { c.claude.permission_mode = v; }},
      {"CLAUDE_SETTINGS", [&](AgentConfig& c) { c.claude.settings = v; }},
      {"OPENCODE_BIN", [&](AgentConfig& c) { c.opencode.bin = v; }},
      {"OPENCODE_MODEL", [&](AgentConfig& c) { c.opencode.model = v; }},
      {"OPENCODE_AGENT", [&](AgentConfig& c) { c.opencode.agent = v; }},
      {"OPENCODE_ATTACH", [&](AgentConfig& c) { c.opencode.attach_url = v; }},
      {"OPENCODE_HOST", [&](AgentConfig& c) { c.opencode.host = v; }},
      {"OPENCODE_SERVER_USERNAME", [&](AgentConfig& c) { c.opencode.username = v; }},
      {"OPENCODE_SERVER_PASSWORD", [&](AgentConfig& c) { c.opencode.password = v; }},
      {"GEMINI_BIN", [&](AgentConfig& c) { c.gemini.bin = v; }},
      {"GEMINI_MODEL", [&](AgentConfig& c) { c.gemini.model = v; }},
      {"GEMINI_APPROVAL_MODE", [&](AgentConfig& c) { c.gemini.approval_mode = v; }},
      {"KIMI_BIN", [&](AgentConfig& c) { c.kimi.bin = v; }},
      {"KIMI_MODEL", [&](AgentConfig& c) { c.kimi.model = v; }},
      {"KIMI_AGENT", [&](AgentConfig& c) { c.kimi.agent = v; }},
      {"KIMI_CONFIG_FILE", [&](AgentConfig& c) { c.kimi.config_file = v; }},
  };
  for (const auto& [variable, edit] : cases) {
    FakeEnv env = base_env(home);
    env[variable] = v;
    AgentConfig expected = base_config();
    edit(expected);
    EXPECT_EQ(build({}, env), expected) << variable;

    // A blank value leaves the value before it (here the configuration file's).
    zorvane::test::TempDir dir;
    const auto file = dir.write("c.json", R"({"server": "fs", "token": "ft", "agent_id": "fa",
        "name": "fn", "pairing_key": "fp", "machine_id": "fm", "provider": "kimi",
        "codex_bin": "f1", "codex_home": "f2", "codex_model": "f3", "claude_bin": "f4",
        "claude_model": "f5", "claude_agent": "f6", "claude_permission_mode": "f7",
        "claude_settings": "f8", "opencode_bin": "f9", "opencode_model": "f10",
        "opencode_agent": "f11", "opencode_attach": "f12", "opencode_host": "f13",
        "opencode_username": "f14", "opencode_password": "f15", "gemini_bin": "f16",
        "gemini_model": "f17", "gemini_approval_mode": "f18", "kimi_bin": "f19",
        "kimi_model": "f20", "kimi_agent": "f21", "kimi_config_file": "f22"})");
    const FakeEnv file_only = {{"CODEX_AGENT_CONFIG", file.string()}};
    FakeEnv blank = file_only;
    blank[variable] = " \t\xE3\x80\x80";
    const AgentConfig from_file_only = build({}, file_only);
    ASSERT_EQ(from_file_only.server, "fs");
    EXPECT_EQ(build({}, blank), from_file_only) << variable;
  }
}

TEST(FromEnvArgsTest, RelayKeepaliveComesFromTheEnvironmentOnly) {
  const zorvane::test::TempDir home;
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"250", std::chrono::milliseconds(250)},
      {" 40 ", std::chrono::milliseconds(40)},
      {"0", std::chrono::seconds(5)},
      {"-5", std::chrono::seconds(5)},
      {"12ms", std::chrono::seconds(5)},
      {"", std::chrono::seconds(5)},
      {"99999999999999999999", std::chrono::seconds(5)},
  };
  EXPECT_EQ(build({}, base_env(home)).relay_keepalive, std::chrono::seconds(5));
  for (const Case& c : cases) {
    FakeEnv env = base_env(home);
    env["ZORVANE_RELAY_KEEPALIVE_MS"] = c.value;
    EXPECT_EQ(build({}, env).relay_keepalive, c.expected) << c.value;
  }
}

TEST(FromEnvArgsTest, RelayQueueBoundComesFromTheEnvironmentOnly) {
  const zorvane::test::TempDir home;
  constexpr std::uint64_t kDefault = 64 * 1024 * 1024;
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"1048576", 1048576},
      {" 4096 ", 4096},
      {"0", kDefault},
      {"-5", kDefault},
      {"1MiB", kDefault},
      {"", kDefault},
      {"99999999999999999999", kDefault},
  };
  EXPECT_EQ(build({}, base_env(home)).relay_queue_bytes, kDefault);
  for (const Case& c : cases) {
    FakeEnv env = base_env(home);
    env["ZORVANE_RELAY_QUEUE_BYTES"] = c.value;
    EXPECT_EQ(build({}, env).relay_queue_bytes, c.expected) << c.value;
  }
}

TEST(FromEnvArgsTest, ReplayLimitsAreWholePositiveNumbersFromFileEnvironmentOrArguments) {
  zorvane::test::TempDir dir;
  const auto file = dir.write("c.json", R"({"replay_events": 500, "replay_seconds": 60})");
  struct Case {
    std::string name;
    FakeEnv env;
    std::vector<std::string> args;
    std::optional<std::uint64_t> events, bytes, seconds;
  };
  const Case cases[] = {
      {"the file's values", {}, {}, 500, std::nullopt, 60},
      {"the environment over the file",
       {{"ZORVANE_REPLAY_EVENTS", " 20 "}, {"ZORVANE_REPLAY_BYTES", "4096"}},
       {},
       20,
       4096,
       60},
      {"an argument over the environment",
       {{"ZORVANE_REPLAY_EVENTS", "20"}},
       {"--replay-events", "30", "--replay-seconds", "5"},
       30,
       std::nullopt,
       5},
      {"what is not a positive number is ignored",
       {{"ZORVANE_REPLAY_EVENTS", "0"}, {"ZORVANE_REPLAY_BYTES", "8MiB"}},
       {"--replay-seconds", "-1", "--replay-bytes", "99999999999999999999"},
       500,
       std::nullopt,
       60},
  };
  for (const Case& c : cases) {
    FakeEnv env = base_env(dir);
    env["CODEX_AGENT_CONFIG"] = file.string();
    for (const auto& [name, value] : c.env) env[name] = value;
    const AgentConfig config = build(c.args, env);
    EXPECT_EQ(config.replay_events, c.events) << c.name;
    EXPECT_EQ(config.replay_bytes, c.bytes) << c.name;
    EXPECT_EQ(config.replay_seconds, c.seconds) << c.name;
  }
  // A file whose count is zero, negative or not a whole number is not used at all.
  for (const char* text : {R"({"replay_events": 0})", R"({"replay_bytes": -1})",
                           R"({"replay_seconds": 1.5})", R"({"replay_events": "5"})"}) {
    const auto bad = dir.write("bad.json", text);
    FakeEnv env = base_env(dir);
    env["CODEX_AGENT_CONFIG"] = bad.string();
    env["CODEX_RELAY_TOKEN"] = "env-token";
    const AgentConfig config = build({}, env);
    EXPECT_FALSE(config.replay_events || config.replay_bytes || config.replay_seconds) << text;
  }
}

TEST(FromEnvArgsTest, PrecedenceOfFileEnvironmentAndArguments) {
  zorvane::test::TempDir dir;
  const auto file = dir.write("c.json", R"({"token": "file-token", "open_browser": true,
      "provider": "gemini", "opencode_port": 4096, "gemini_yolo": true, "codex_bin": ""})");
  struct Case {
    std::string name;
    FakeEnv env;
    std::vector<std::string> args;
    Edit edit;
  };
  const auto from_file = [](AgentConfig& c) {
    c.token = "file-token";
    c.provider = "gemini";
    c.opencode.port = 4096;
    c.gemini.yolo = true;
    c.codex.bin = "";
  };
  const Case cases[] = {
      {"file values replace defaults, even an empty one", {}, {}, from_file},
      {"environment replaces the file",
       {{"CODEX_RELAY_TOKEN", "env-token"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.token = "env-token";
       }},
      {"argument replaces the environment",
       {{"CODEX_RELAY_TOKEN", "env-token"}},
       {"--token", "arg-token"},
       [&](AgentConfig& c) {
         from_file(c);
         c.token = "arg-token";
       }},
      {"token keeps its spaces",
       {{"CODEX_RELAY_TOKEN", "  spaced  "}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.token = "  spaced  ";
       }},
      {"ZORVANE_NO_OPEN=yes then --open", {{"ZORVANE_NO_OPEN", "yes"}}, {"--open"}, from_file},
      {"ZORVANE_OPEN_BROWSER=0 over the file's true",
       {{"ZORVANE_OPEN_BROWSER", "0"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.open_browser = false;
       }},
      {"ZORVANE_OPEN_BROWSER=nonsense reads as false",
       {{"ZORVANE_OPEN_BROWSER", "nonsense"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.open_browser = false;
       }},
      {"ZORVANE_OPEN_BROWSER and ZORVANE_NO_OPEN both 1",
       {{"ZORVANE_OPEN_BROWSER", "1"}, {"ZORVANE_NO_OPEN", "1"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.open_browser = false;
       }},
      {"ZORVANE_NO_OPEN blank or false changes nothing",
       {{"ZORVANE_NO_OPEN", ""}, {"ZORVANE_OPEN_BROWSER", " "}},
       {},
       from_file},
      {"ZORVANE_NO_OPEN=no changes nothing", {{"ZORVANE_NO_OPEN", "no"}}, {}, from_file},
      {"blank ZORVANE_PROVIDER hides CODEX_PROVIDER",
       {{"ZORVANE_PROVIDER", "  "}, {"CODEX_PROVIDER", "claude"}},
       {},
       from_file},
      {"CODEX_PROVIDER when ZORVANE_PROVIDER is unset",
       {{"CODEX_PROVIDER", "claude"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.provider = "claude";
       }},
      {"ZORVANE_PROVIDER before CODEX_PROVIDER",
       {{"ZORVANE_PROVIDER", "kimi"}, {"CODEX_PROVIDER", "claude"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.provider = "kimi";
       }},
      {"shortcut over the provider variable",
       {{"ZORVANE_PROVIDER", "kimi"}},
       {"-cc"},
       [&](AgentConfig& c) {
         from_file(c);
         c.provider = "claude";
       }},
      {"OPENCODE_PORT trimmed and with plus",
       {{"OPENCODE_PORT", " +5000 "}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.opencode.port = 5000;
       }},
      {"bad OPENCODE_PORT keeps the file's port", {{"OPENCODE_PORT", "65536"}}, {}, from_file},
      {"bad --opencode-port keeps the environment's port",
       {{"OPENCODE_PORT", "5000"}},
       {"--opencode-port", "70000"},
       [&](AgentConfig& c) {
         from_file(c);
         c.opencode.port = 5000;
       }},
      {"non-number --opencode-port keeps the file's port",
       {},
       {"--opencode-port", "http"},
       from_file},
      {"GEMINI_YOLO false over the file's true",
       {{"GEMINI_YOLO", "nah"}},
       {},
       [&](AgentConfig& c) {
         from_file(c);
         c.gemini.yolo = false;
       }},
      {"blank GEMINI_YOLO keeps the file's true", {{"GEMINI_YOLO", "  "}}, {}, from_file},
      {"--gemini-no-yolo over GEMINI_YOLO",
       {{"GEMINI_YOLO", "yes"}},
       {"--gemini-no-yolo"},
       [&](AgentConfig& c) {
         from_file(c);
         c.gemini.yolo = false;
       }},
  };
  for (const auto& c : cases) {
    zorvane::test::TempDir home;
    FakeEnv env = base_env(home);
    env["CODEX_AGENT_CONFIG"] = file.string();
    for (const auto& [k, v] : c.env) env[k] = v;
    AgentConfig expected = base_config();
    c.edit(expected);
    EXPECT_EQ(build(c.args, env), expected) << c.name;
  }
}

TEST(FromEnvArgsTest, FileOpenBrowserFalseAndAbsentBooleans) {
  zorvane::test::TempDir dir;
  const auto off = dir.write("off.json", R"({"open_browser": false, "gemini_yolo": null})");
  const auto none = dir.write("none.json", R"({"open_browser": null})");
  const auto config_off = build({}, {{"CODEX_AGENT_CONFIG", off.string()}});
  EXPECT_FALSE(config_off.open_browser);
  EXPECT_FALSE(config_off.gemini.yolo);
  EXPECT_TRUE(build({}, {{"CODEX_AGENT_CONFIG", none.string()}}).open_browser);
}

TEST(FromEnvArgsTest, MissingTokenIsAnErrorOnlyWhenRequired) {
  zorvane::test::TempDir home;
  struct Case {
    std::vector<std::string> args;
    FakeEnv env;
    bool ok;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"--token"}, {}, false},
      {{"--token", "   "}, {}, false},
      {{"--token", "\xE3\x80\x80"}, {}, false},
      {{}, {{"CODEX_RELAY_TOKEN", "  "}}, false},
      {{"--token", " t "}, {}, true},
      {{}, {{"CODEX_RELAY_TOKEN", "  t  "}}, true},
  };
  for (const auto& c : cases) {
    FakeEnv env = base_env(home);
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto required = from_env_args_with(c.args, true, lookup(env));
    ASSERT_EQ(required.ok(), c.ok) << describe(c.args);
    if (!c.ok) {
      EXPECT_EQ(required.error().report(), "missing --token (or CODEX_RELAY_TOKEN)");
    }
    EXPECT_TRUE(from_env_args_with(c.args, false, lookup(env)).ok()) << describe(c.args);
  }
}

TEST(FromEnvArgsTest, FillsInIdentitiesFromTheGivenAgentId) {
  zorvane::test::TempDir home;
  const auto given = build({"--agent-id", "agent-x"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(given.agent_id, "agent-x");
  EXPECT_EQ(given.name, "agent-x");
  EXPECT_EQ(given.machine_id, "agent-x");
  EXPECT_EQ(given.pairing_key.size(), 44u);

  const auto generated = build({"--name", "mine"}, {{"HOME", home.path().string()}});
  EXPECT_TRUE(generated.agent_id.starts_with("agent-"));
  EXPECT_EQ(generated.name, "mine");
  EXPECT_EQ(generated.machine_id, generated.agent_id);
}

TEST(FromEnvArgsTest, ProcessEnvironmentSkipsValuesThatAreNotUtf8) {
  zorvane::test::TempDir home;
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& name : test::kConfigVariables) changes[name] = std::nullopt;
  changes["HOME"] = home.path().string();
  changes["CODEX_RELAY_TOKEN"] = "tok\xFF";
  changes["CODEX_RELAY_SERVER"] = " https://relay.example ";
  changes["ZORVANE_PROVIDER"] = "\xC3";
  changes["CODEX_PROVIDER"] = "kimi";
  zorvane::test::ScopedEnv guard(changes);

  EXPECT_EQ(process_env("CODEX_RELAY_TOKEN"), std::nullopt);
  EXPECT_EQ(process_env("CODEX_RELAY_SERVER"), " https://relay.example ");
  const auto config = from_env_args_with({"--name", "n"}, false);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->token, "");
  EXPECT_EQ(config->server, " https://relay.example ");
  // A ZORVANE_PROVIDER that is not UTF-8 counts as unset, so CODEX_PROVIDER is read.
  EXPECT_EQ(config->provider, "kimi");
  EXPECT_EQ(config->name, "n");
  const auto required = from_env_args_with({}, true);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().message(), "missing --token (or CODEX_RELAY_TOKEN)");
}

TEST(SecretArgumentPositionsTest, FindsTheValuesOfSecretOptionsAsTheyAreRead) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::size_t> positions;
  } cases[] = {
      {{"--token", "t", "--pairing-key", "k", "--opencode-password", "p"}, {1, 3, 5}},
      {{"--server", "--token", "--name", "n"}, {}},  // "--token" is the server here
      {{"--token", "--server"}, {1}},
      {{"--name", "x", "--token"}, {}},
      {{"daemon", "install", "--token", "t"}, {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_argument_positions(c.args), c.positions) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace zorvane::config
