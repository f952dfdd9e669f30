/*
 * Tests the configuration file layer: finding the file from environment variables, parsing stored
 * JSON into an AgentConfigFile (the values plus the keys the text actually held), rendering an
 * AgentConfig back to text, and saving and loading it. Parse and render are checked byte for byte
 * against fixture files and against each other in round trips. Save and load run inside temporary
 * homes, reached through a FakeEnv passed as a lookup, so the real environment is untouched. Tests
 * that change the umask, working directory or process environment use scoped guards that restore
 * them, and permission-denial cases are skipped when running as root.
 */
#include "bin/zorvane/config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/bin/zorvane/config/test_env.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::config {
namespace {

namespace fs = std::filesystem;
using test::FakeEnv;
using test::lookup;
using test::mode_of;
using zorvane::test::read_file;
using zorvane::test::TempDir;

// Built from the ZV_SOURCE_DIR macro, so fixtures are found in the source tree whatever directory
// the tests run from.
const fs::path kFixtures = fs::path(ZV_SOURCE_DIR) / "tests" / "fixtures" / "config";

/// The configuration that tests/fixtures/config/full.json stores.
AgentConfig full_config() {
  // Values are chosen to stress escaping: quotes and a backslash in token, non-ASCII text in name,
  // a tab, a newline and a control byte in other strings, and the port at its upper bound 65535.
  // codex.bin is an empty string, yet full_file lists codex_bin as present, so an empty value must
  // stay distinct from an absent one.
  AgentConfig c;
  c.server = "https://relay.example/";
  c.token = "tok \"quoted\" \\ back";
  c.agent_id = "agent-0123abcd";
  c.name = "名前 ☃";
  c.pairing_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  c.machine_id = "machine/1";
  c.open_browser = false;
  c.provider = "Claude-Code";
  c.codex.bin = "";
  c.codex.home = "/home/u/.codex";
  c.codex.model = "gpt\tx";
  c.claude.bin = "/opt/claude";
  c.claude.model = "sonnet";
  c.claude.agent = "reviewer";
  c.claude.permission_mode = "plan";
  c.claude.settings = "{\"a\":1}";
  c.opencode.bin = "oc";
  c.opencode.model = "m\nline";
  c.opencode.agent = "build";
  c.opencode.attach_url = "http://localhost:4096";
  c.opencode.host = "0.0.0.0";
  c.opencode.port = 65535;
  c.opencode.username = "user";
  c.opencode.password = "p\x1fw";
  c.gemini.bin = "gm";
  c.gemini.model = "gemini-2.5-flash";
  c.gemini.approval_mode = "auto_edit";
  c.gemini.yolo = true;
  c.kimi.bin = "km";
  c.kimi.model = "k2";
  c.kimi.agent = "coder";
  c.kimi.config_file = "/etc/kimi.toml";
  return c;
}

/// Every key of the configuration file, in its order.
const std::vector<std::string> kEveryKey = {"server",
                                            "token",
                                            "agent_id",
                                            "name",
                                            "pairing_key",
                                            "machine_id",
                                            "open_browser",
                                            "provider",
                                            "codex_bin",
                                            "codex_home",
                                            "codex_model",
                                            "claude_bin",
                                            "claude_model",
                                            "claude_agent",
                                            "claude_permission_mode",
                                            "claude_settings",
                                            "opencode_bin",
                                            "opencode_model",
                                            "opencode_agent",
                                            "opencode_attach",
                                            "opencode_host",
                                            "opencode_port",
                                            "opencode_username",
                                            "opencode_password",
                                            "gemini_bin",
                                            "gemini_model",
                                            "gemini_approval_mode",
                                            "gemini_yolo",
                                            "kimi_bin",
                                            "kimi_model",
                                            "kimi_agent",
                                            "kimi_config_file"};

/// The stored form that gives `keys`, with `edit` applied to the default values.
AgentConfigFile file_with(std::vector<std::string> keys,
                          const std::function<void(AgentConfig&)>& edit) {
  // The edit runs on default-constructed values, so every field it leaves alone keeps its default.
  // The key list is inserted into the container as given; a parsed result only compares equal when
  // its recorded keys match exactly.
  AgentConfigFile f;
  edit(f.values);
  f.keys.insert(keys.begin(), keys.end());
  return f;
}

AgentConfigFile full_file() {
  // Pairs full_config with every key, which is exactly what parsing full.json must yield.
  return file_with(kEveryKey, [](AgentConfig& c) { c = full_config(); });
}

AgentConfig fixed_ids_config() {
  AgentConfig c;
  c.token = "t";
  // agent_id, name and machine_id share one fixed string so the rendered text is fully predictable
  // and can equal defaults.json; untouched fields render as null.
  c.agent_id = c.name = c.machine_id = "agent-00c0ffee";
  c.pairing_key = "pk";
  return c;
}

TEST(ConfigFilePathTest, LocationFromEnvironment) {
  struct Case {
    FakeEnv env;
    std::optional<fs::path> expected;
  };
  // A non-blank CODEX_AGENT_CONFIG is used verbatim, leading space included. A blank or
  // whitespace-only one falls back to HOME, which wins over USERPROFILE even when empty, giving
  // the relative ".zorvane/config.json". With no usable variable the result is nullopt.
  const Case cases[] = {
      {{{"CODEX_AGENT_CONFIG", "/etc/zv.json"}, {"HOME", "/h"}}, fs::path("/etc/zv.json")},
      {{{"CODEX_AGENT_CONFIG", " rel.json"}, {"HOME", "/h"}}, fs::path(" rel.json")},
      {{{"CODEX_AGENT_CONFIG", "zv.json"}}, fs::path("zv.json")},
      {{{"CODEX_AGENT_CONFIG", " \t "}, {"HOME", "/h"}}, fs::path("/h/.zorvane/config.json")},
      {{{"CODEX_AGENT_CONFIG", ""}, {"HOME", "/h"}}, fs::path("/h/.zorvane/config.json")},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, fs::path("/h/.zorvane/config.json")},
      {{{"USERPROFILE", "/u"}}, fs::path("/u/.zorvane/config.json")},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, fs::path(".zorvane/config.json")},
      {{}, std::nullopt},
      {{{"CODEX_AGENT_CONFIG", "  "}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The message names the expected path, or "none" for nullopt, so a failing row can be
    // identified.
    EXPECT_EQ(config_file_path(lookup(c.env)), c.expected)
        << (c.expected ? c.expected->string() : "none");
  }
}

TEST(ParseConfigFileTest, FullFixtureReadsEveryKey) {
  const auto parsed = parse_config_file(read_file(kFixtures / "full.json"));
  ASSERT_TRUE(parsed.has_value());
  // Every key in the fixture must be recorded and every value must match full_config.
  EXPECT_EQ(*parsed, full_file());
}

TEST(ParseConfigFileTest, AcceptedShapes) {
  struct Case {
    std::string text;
    AgentConfigFile expected;
  };
  const AgentConfigFile token_only = file_with({"token"}, [](AgentConfig& c) { c.token = "t"; });
  // 0 and 65535 are the accepted bounds of the port; 4096 is an ordinary value.
  const AgentConfigFile ports[3] = {
      file_with({"opencode_port"}, [](AgentConfig& c) { c.opencode.port = 0; }),
      file_with({"opencode_port"}, [](AgentConfig& c) { c.opencode.port = 65535; }),
      file_with({"opencode_port"}, [](AgentConfig& c) { c.opencode.port = 4096; }),
  };
  const AgentConfigFile flags = file_with({"open_browser", "gemini_yolo"}, [](AgentConfig& c) {
    c.open_browser = false;
    c.gemini.yolo = true;
  });
  const AgentConfigFile empty_strings = file_with({"codex_bin", "server"}, [](AgentConfig& c) {
    c.codex.bin = "";
    c.server = "";
  });
  // Surrounding whitespace is allowed. A null value leaves its key unrecorded, so it counts as
  // absent. Unknown keys are skipped whatever their type or repetition, duplicates inside a nested
  // object are not checked, and key matching is case-sensitive.
  const Case cases[] = {
      {"{}", {}},
      {" \n\t{ } \r\n", {}},
      {R"({"token": null, "opencode_port": null, "open_browser": null})", {}},
      {R"({"zzz": 1, "token": "t", "extra": {"nested": [1, 2]}})", token_only},
      {R"({"unknown": 1, "unknown": 2, "token": "t"})", token_only},
      {R"({"x": {"token": 1, "token": 2}, "token": "t"})", token_only},
      {R"({"Token": "other case is unknown", "token": "t"})", token_only},
      {R"({"opencode_port": 0})", ports[0]},
      {R"({"opencode_port": 65535})", ports[1]},
      {R"({"opencode_port": 4096})", ports[2]},
      {R"({"gemini_yolo": true, "open_browser": false})", flags},
      {R"({"codex_bin": "", "server": ""})", empty_strings},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_config_file(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseConfigFileTest, DamagedFilesCountAsAbsent) {
  // Any one of these makes the whole file count as absent: a non-object top level, a trailing
  // comma, trailing text or a comment, bytes before the object, a known key given twice (even as
  // two nulls, or with another key between), a port that is not a plain integer in 0 to 65535 (a
  // string, -0, a decimal, an exponent, a value one past the 64-bit unsigned range), a wrong type
  // for a flag or string, bytes that are not valid UTF-8 (even inside an unknown key's value), a
  // lone surrogate escape, or single-quoted or unquoted keys.
  const std::string cases[] = {
      "",
      "   ",
      "null",
      "[]",
      R"("token")",
      "42",
      "{",
      R"({"token": "t",})",
      R"({"token": "t"} x)",
      "{}{}",
      "{} // comment",
      R"({"token": "a", "token": "b"})",
      R"({"token": null, "token": null})",
      R"({"opencode_port": 1, "x": 2, "opencode_port": 1})",
      R"({"opencode_port": "4096"})",
      R"({"opencode_port": 65536})",
      R"({"opencode_port": -1})",
      R"({"opencode_port": -0})",
      R"({"opencode_port": 4096.0})",
      R"({"opencode_port": 4.5})",
      R"({"opencode_port": 1e3})",
      R"({"opencode_port": 18446744073709551616})",
      R"({"opencode_port": true})",
      R"({"open_browser": "true"})",
      R"({"gemini_yolo": 1})",
      R"({"token": 5})",
      R"({"server": ["a"]})",
      R"({"name": {}})",
      "\xEF\xBB\xBF{}",
      "{\"token\": \"\xFF\"}",
      "{\"zzz\": \"\xC3\"}",
      R"({"token": "\ud800"})",
      R"({'token': 't'})",
      R"({token: "t"})",
  };
  // Each damaged text must give nullopt rather than a partial result.
  for (const auto& text : cases) EXPECT_EQ(parse_config_file(text), std::nullopt) << text;
}

TEST(RenderConfigFileTest, FullConfigurationMatchesFixtureByteForByte) {
  // Byte equality pins the key order, indentation and spacing of the rendered form.
  EXPECT_EQ(render_config_file(full_config()), read_file(kFixtures / "full.json"));
}

TEST(RenderConfigFileTest, AbsentValuesAreNullLines) {
  const std::string text = render_config_file(fixed_ids_config());
  EXPECT_EQ(text, read_file(kFixtures / "defaults.json"));
  // Absent values are written as null on their own two-space-indented line, and the text has no
  // final newline.
  EXPECT_NE(text.find("\n  \"codex_model\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"opencode_port\": null,\n"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(RenderConfigFileTest, EscapesControlCharactersAndKeepsUnicode) {
  AgentConfig c = fixed_ids_config();
  // The explicit length of 18 keeps the trailing NUL, which the C-string constructor alone would
  // cut off: 11 single bytes, 2 bytes for é, 4 for the emoji and 1 for NUL.
  c.token = std::string("a\x01\b\f\n\r\t\x7f/\"\\é\xF0\x9F\x98\x80\0", 18);
  const std::string text = render_config_file(c);
  EXPECT_NE(
      text.find(
          "\n  \"token\": \"a\\u0001\\b\\f\\n\\r\\t\x7f/\\\"\\\\é\xF0\x9F\x98\x80\\u0000\",\n"),
      std::string::npos)
      << text;
  const auto parsed = parse_config_file(text);
  ASSERT_TRUE(parsed.has_value());
  // Parsing the rendered text must restore the exact original bytes, NUL included.
  EXPECT_EQ(parsed->values.token, c.token);
}

TEST(RenderConfigFileTest, RoundTripsThroughParse) {
  AgentConfig with_port = fixed_ids_config();
  with_port.opencode.port = 4096;
  // Covers a fully filled config, one with mostly absent values, and one with a port; only four
  // representative fields are compared after the round trip.
  for (const AgentConfig& c : {full_config(), fixed_ids_config(), with_port}) {
    const auto parsed = parse_config_file(render_config_file(c));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->values.opencode.port, c.opencode.port);
    EXPECT_EQ(parsed->values.token, c.token);
    EXPECT_EQ(parsed->values.codex.model, c.codex.model);
    EXPECT_EQ(parsed->values.open_browser, c.open_browser);
  }
  // A present port is written as a bare number, not a string.
  EXPECT_NE(render_config_file(with_port).find("\n  \"opencode_port\": 4096,\n"),
            std::string::npos);
}

/// A temporary home with the configuration file at its usual place.
struct Home {
  TempDir dir;
  FakeEnv env{{"HOME", dir.path().string()}};
  fs::path file() const { return dir.path() / ".zorvane" / "config.json"; }
  // Lists bare file names so tests can check that a save leaves nothing in the folder beyond
  // config.json.
  std::vector<fs::path> entries(const fs::path& folder) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  }
};

TEST(SaveConfigFileTest, CreatesDirectoryAndOwnerOnlyFile) {
  Home home;
  // Under umask 022 the created directory ends up 0755 while the file is still 0600.
  zorvane::test::ScopedUmask umask(022);
  ASSERT_TRUE(save_config_file(full_config(), lookup(home.env)).ok());
  EXPECT_EQ(read_file(home.file()), read_file(kFixtures / "full.json"));
  EXPECT_EQ(mode_of(home.file()), 0600u);
  EXPECT_EQ(mode_of(home.file().parent_path()), 0755u);
  EXPECT_EQ(home.entries(home.file().parent_path()), std::vector<fs::path>{"config.json"});
  // Loading what was saved gives back every key and value.
  EXPECT_EQ(load_config_file(lookup(home.env)), full_file());
}

TEST(SaveConfigFileTest, OwnerOnlyWhateverTheMask) {
  // 0000 would allow a group- and world-readable file and 0277 would strip owner write, so getting
  // 0600 under each shows the file mode does not follow the umask.
  for (const mode_t mask : {0000, 0077, 0277}) {
    Home home;
    zorvane::test::ScopedUmask umask(mask);
    ASSERT_TRUE(save_config_file(fixed_ids_config(), lookup(home.env)).ok()) << mask;
    EXPECT_EQ(mode_of(home.file()), 0600u) << mask;
  }
}

TEST(SaveConfigFileTest, ReplacesAnExistingWorldReadableFile) {
  Home home;
  // The old content is 5000 bytes, longer than the new text, so a leftover tail would show up in
  // the read-back comparison; the mode must tighten from 0644 to 0600.
  home.dir.write(".zorvane/config.json", std::string(5000, 'x'));
  ASSERT_EQ(::chmod(home.file().c_str(), 0644), 0);
  ASSERT_TRUE(save_config_file(fixed_ids_config(), lookup(home.env)).ok());
  EXPECT_EQ(mode_of(home.file()), 0600u);
  EXPECT_EQ(read_file(home.file()), read_file(kFixtures / "defaults.json"));
  EXPECT_EQ(home.entries(home.file().parent_path()), std::vector<fs::path>{"config.json"});
}

TEST(SaveConfigFileTest, BareFileNameIsRelativeToTheWorkingDirectory) {
  TempDir cwd;
  TempDir home;
  // A bare file name resolves against the working directory, and the HOME directory must stay
  // untouched.
  zorvane::test::ScopedCwd in(cwd.path());
  const FakeEnv env = {{"CODEX_AGENT_CONFIG", "zv-config.json"}, {"HOME", home.path().string()}};
  ASSERT_TRUE(save_config_file(fixed_ids_config(), lookup(env)).ok());
  EXPECT_EQ(read_file(cwd.path() / "zv-config.json"), read_file(kFixtures / "defaults.json"));
  EXPECT_EQ(mode_of(cwd.path() / "zv-config.json"), 0600u);
  EXPECT_FALSE(fs::exists(home.path() / ".zorvane"));
  ASSERT_TRUE(load_config_file(lookup(env)).has_value());
  EXPECT_EQ(load_config_file(lookup(env))->values.agent_id, "agent-00c0ffee");
}

TEST(SaveConfigFileTest, ExplicitPathCreatesMissingAncestors) {
  TempDir dir;
  // Neither "a" nor "b" exists beforehand; the save must create both.
  const auto target = dir.path() / "a" / "b" / "zv.json";
  const FakeEnv env = {{"CODEX_AGENT_CONFIG", target.string()}};
  ASSERT_TRUE(save_config_file(full_config(), lookup(env)).ok());
  EXPECT_EQ(read_file(target), read_file(kFixtures / "full.json"));
}

TEST(SaveConfigFileTest, WritesThroughASymbolicLink) {
  Home home;
  const auto real = home.dir.write("dotfiles/zv.json", "{}");
  fs::create_directories(home.file().parent_path());
  // The config path is a symlink into dotfiles; the save must keep the link and write through it,
  // giving the target the new text and mode 0600.
  fs::create_symlink(real, home.file());
  ASSERT_TRUE(save_config_file(fixed_ids_config(), lookup(home.env)).ok());
  EXPECT_TRUE(fs::is_symlink(home.file()));
  EXPECT_EQ(read_file(real), read_file(kFixtures / "defaults.json"));
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST(SaveConfigFileTest, FailuresNameNoSecret) {
  AgentConfig secret = fixed_ids_config();
  secret.token = "SECRET-TOKEN";
  secret.pairing_key = "SECRET-PAIRING";
  // Every failing save must report an error whose text holds neither the token nor the pairing
  // key.
  const auto check = [&](const Result<void>& saved, const std::string& what) {
    ASSERT_FALSE(saved.ok()) << what;
    const std::string report = saved.error().report();
    EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
  };

  check(save_config_file(secret, lookup({})), "no path");
  // With no path available the report is exactly this fixed message.
  EXPECT_EQ(save_config_file(secret, lookup({})).error().report(),
            "unable to determine config path");

  Home blocked;
  // A plain file stands where the .zorvane directory must go.
  blocked.dir.write(".zorvane", "a file where the directory should be");
  check(save_config_file(secret, lookup(blocked.env)), "parent is a file");

  Home directory;
  fs::create_directories(directory.file());
  check(save_config_file(secret, lookup(directory.env)), "target is a directory");
  // A failed save must not leave extra entries beside the directory in the way.
  EXPECT_EQ(directory.entries(directory.file().parent_path()),
            std::vector<fs::path>{"config.json"});

  // Root ignores permission bits, so the read-only directory case only means something for other
  // users.
  if (::geteuid() != 0) {
    Home readonly;
    readonly.dir.write(".zorvane/config.json", "{\"token\": \"old\"}");
    fs::permissions(readonly.file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    check(save_config_file(secret, lookup(readonly.env)), "read-only directory");
    // The failed save must leave the old file content intact.
    EXPECT_EQ(read_file(readonly.file()), "{\"token\": \"old\"}");
  }
}

TEST(LoadConfigFileTest, AbsentUnreadableOrDamagedFilesGiveNothing) {
  Home home;
  // No file, no resolvable path, and a directory at the file path all give nullopt.
  EXPECT_EQ(load_config_file(lookup(home.env)), std::nullopt);
  EXPECT_EQ(load_config_file(lookup({})), std::nullopt);
  fs::create_directories(home.file());
  EXPECT_EQ(load_config_file(lookup(home.env)), std::nullopt);

  Home damaged;
  damaged.dir.write(".zorvane/config.json", "{\"token\": \"t\"");
  EXPECT_EQ(load_config_file(lookup(damaged.env)), std::nullopt);

  if (::geteuid() != 0) {
    Home unreadable;
    unreadable.dir.write(".zorvane/config.json", "{\"token\": \"t\"}");
    // Mode 0200 makes the file write-only for its owner, so reading fails and load gives nullopt.
    ASSERT_EQ(::chmod(unreadable.file().c_str(), 0200), 0);
    EXPECT_EQ(load_config_file(lookup(unreadable.env)), std::nullopt);
  }
}

TEST(LoadConfigFileTest, FileWithDuplicateKeyIsIgnoredAndRewrittenWhole) {
  Home home;
  home.dir.write(".zorvane/config.json",
                 R"({"token": "a", "token": "b", "agent_id": "agent-00c0ffee"})");
  // The duplicate token makes the whole file count as absent, so neither token nor agent_id comes
  // from it; agent_id differs from the stored value.
  const auto config = from_env_args_with({}, false, lookup(home.env));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->token, "");
  EXPECT_NE(config->agent_id, "agent-00c0ffee");
  ASSERT_TRUE(save_config_file(*config, lookup(home.env)).ok());
  const std::string saved = read_file(home.file());
  // The save replaces the damaged file with exactly the rendered config, and a reload returns the
  // agent_id the load produced.
  EXPECT_EQ(saved, render_config_file(*config));
  EXPECT_EQ(load_config_file(lookup(home.env))->values.agent_id, config->agent_id);
}

TEST(LoadConfigFileTest, UnknownKeyIsIgnoredAndDroppedByTheNextSave) {
  Home home;
  home.dir.write(".zorvane/config.json",
                 R"({"surplus": {"x": 1}, "token": "a", "agent_id": "agent-00c0ffee"})");
  // The unknown key is skipped but the known keys beside it still apply.
  const auto config = from_env_args_with({}, true, lookup(home.env));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->token, "a");
  EXPECT_EQ(config->agent_id, "agent-00c0ffee");
  ASSERT_TRUE(save_config_file(*config, lookup(home.env)).ok());
  const std::string saved = read_file(home.file());
  EXPECT_EQ(saved, render_config_file(*config));
  // Rendering writes only known keys, so the unknown one is gone after the save.
  EXPECT_EQ(saved.find("surplus"), std::string::npos);
}

TEST(LoadConfigFileTest, PortRoundTripsThroughAStart) {
  Home home;
  home.dir.write(".zorvane/config.json", R"({"opencode_port": 4096, "token": "t"})");
  const auto config = from_env_args_with({}, true, lookup(home.env));
  ASSERT_TRUE(config.ok());
  // The port read from the file survives the load, the save and a second load, and is written back
  // as a bare number.
  EXPECT_EQ(config->opencode.port, 4096);
  ASSERT_TRUE(save_config_file(*config, lookup(home.env)).ok());
  const auto reloaded = load_config_file(lookup(home.env));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->values.opencode.port, 4096);
  EXPECT_NE(read_file(home.file()).find("\n  \"opencode_port\": 4096,\n"), std::string::npos);
}

TEST(LoadConfigFileTest, BlankConfigVariableFallsBackToHome) {
  Home home;
  home.dir.write(".zorvane/config.json", R"({"token": "home-token"})");
  FakeEnv env = home.env;
  // A whitespace-only variable counts as unset, so the home location is used.
  env["CODEX_AGENT_CONFIG"] = "   ";
  const auto loaded = load_config_file(lookup(env));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->values.token, "home-token");
}

TEST(ConfigFileTest, ProcessEnvironmentOverloadsReadTheSameVariables) {
  TempDir home;
  std::map<std::string, std::optional<std::string>> changes;
  // Every config variable is unset and HOME points at the temporary directory, so nothing
  // inherited steers the path; ScopedEnv restores everything on exit.
  for (const auto& name : test::kConfigVariables) changes[name] = std::nullopt;
  changes["HOME"] = home.path().string();
  zorvane::test::ScopedEnv guard(changes);
  EXPECT_EQ(config_file_path(), home.path() / ".zorvane" / "config.json");
  ASSERT_TRUE(save_config_file(full_config()).ok());
  EXPECT_EQ(load_config_file(), full_file());
  {
    // With HOME unset inside this scope there is no path, so load gives nullopt; once the scope
    // ends, HOME returns and the saved file loads again.
    zorvane::test::ScopedEnv no_home({{"HOME", std::nullopt}});
    EXPECT_EQ(config_file_path(), std::nullopt);
    EXPECT_EQ(load_config_file(), std::nullopt);
  }
  EXPECT_TRUE(load_config_file().has_value());
}

}  // namespace
}  // namespace zorvane::config
