/*
 * Tests the field and provider tables behind configuration loading by walking them instead of
 * naming fields by hand. every_field turns each table entry into a FieldCase that holds the sample
 * value as the file, the environment and the command line would each write it. with_sample puts
 * the same sample into an AgentConfig, so each source can be compared against one expected config.
 * build runs from_env_args_with over a FakeEnv. Further tests cover name uniqueness, which option
 * values are hidden, provider selection, blank-text filtering in given_settings and the help
 * texts.
 */
#include "bin/zorvane/config/providers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/config/config_file.hpp"
#include "bin/zorvane/config/fields.hpp"
#include "bin/zorvane/config/help.hpp"
#include "runtime/utf8.hpp"
#include "tests/bin/zorvane/config/test_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::config {
namespace {

using test::FakeEnv;
using test::lookup;

/// An environment with fixed identities, so that nothing is generated, and no file.
FakeEnv base_env(const zorvane::test::TempDir& home) {
  return {{"HOME", home.path().string()},
          {"CODEX_AGENT_ID", "id"},
          {"CODEX_AGENT_NAME", "nm"},
          {"CODEX_PAIRING_KEY", "pk"},
          {"CODEX_AGENT_MACHINE_ID", "mid"}};
}

AgentConfig build(const std::vector<std::string>& args, const FakeEnv& env) {
  // The false argument is passed through as is. On failure, the test failure is recorded and a
  // default config is returned, so the caller's comparison fails instead of dereferencing an
  // error.
  auto result = from_env_args_with(args, false, lookup(env));
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : AgentConfig{};
}

/// One field of the walk, with the sample value of its type as each source writes it.
struct FieldCase {
  std::string key;
  std::vector<std::string> env;      // the variables that give it
  std::vector<std::string> options;  // its value options, or its switch's on and off
  bool is_switch = false;
  bool secret = false;
  bool default_on = false;  // a switch that is on by default
  // Each source's text for the sample, filled in by every_field. A switch has no arg_value,
  // because its options carry the value.
  std::string file_value, env_value, arg_value;
};

/// The sample of `key`: the other value of a switch, port or count 4321, or a text naming the
/// key.
template <class T>
void set_sample(T& value, const std::string& key) {
  // A switch's sample is the opposite of its default, so setting it is always a visible change.
  if constexpr (std::is_same_v<T, bool>) {
    value = !value;
  } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>> ||
                       std::is_same_v<T, std::optional<std::uint64_t>>) {
    // Both optional number types take 4321, matching the digits in the texts every_field writes.
    value = 4321;
  } else {
    // Text samples keep a space on each side, so any source that trimmed would no longer match.
    value = " v-" + key + " ";
  }
}

/// `config` with the field of `key` set to its sample.
AgentConfig with_sample(AgentConfig config, const std::string& key) {
  // with_value hands set_sample the value that the field with the matching key describes; every
  // other field keeps what config had.
  detail::for_each_field(config, [&](const auto& field, auto& record) {
    if (field.key == key) detail::with_value(field, record, [&](auto& v) { set_sample(v, key); });
  });
  return config;
}

/// Every field of the configuration file, in its order, from the tables themselves.
std::vector<FieldCase> every_field() {
  std::vector<FieldCase> out;
  const AgentConfig defaults;
  // Walking a default-constructed config exposes each switch's default as its bool value.
  detail::for_each_field(defaults, [&](const auto& field, const auto& record) {
    FieldCase c;
    c.key = std::string(field.key);
    // Empty entries in the table lists are skipped, so only real names are collected.
    for (const auto name : field.env) {
      if (!name.empty()) c.env.emplace_back(name);
    }
    for (const auto option : field.options) {
      if (!option.empty()) c.options.emplace_back(option);
    }
    c.is_switch = field.is_switch();
    c.secret = field.secret;
    detail::with_value(field, record, [&](const auto& value) {
      using T = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<T, bool>) {
        c.default_on = value;
        // File and environment texts name the opposite of the default: a switch that is on by
        // default is written "false" and "no".
        c.file_value = value ? "false" : "true";
        c.env_value = value ? "no" : "yes";
      } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
        c.file_value = "4321";
        // The port texts carry a plus sign, and the environment text also has surrounding spaces,
        // so both forms are expected to parse to 4321.
        c.env_value = " +4321 ";
        c.arg_value = "+4321";
      } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
        c.file_value = "4321";
        // The uint64 texts have no sign; only the environment text is padded.
        c.env_value = " 4321 ";
        c.arg_value = "4321";
      } else {
        const std::string text = " v-" + c.key + " ";
        // The file value is quoted as a JSON string, while the environment and argument take the
        // bare padded text.
        c.file_value = "\"" + text + "\"";
        c.env_value = c.arg_value = text;
      }
    });
    out.push_back(std::move(c));
  });
  return out;
}

TEST(FieldTablesTest, KeysVariablesAndOptionsAreUniqueAcrossEveryTable) {
  std::set<std::string> keys, variables, options;
  const auto fields = every_field();
  // 35 is the total count of fields across all tables, so adding or removing a field means
  // changing this number.
  ASSERT_EQ(fields.size(), 35u);
  for (const FieldCase& f : fields) {
    EXPECT_TRUE(keys.insert(f.key).second) << f.key;
    for (const auto& v : f.env) EXPECT_TRUE(variables.insert(v).second) << v;
    for (const auto& o : f.options) EXPECT_TRUE(options.insert(o).second) << o;
    EXPECT_FALSE(f.options.empty()) << f.key << " has no option";
    EXPECT_FALSE(f.env.empty()) << f.key << " has no variable";
  }
  // Provider flags and "--" plus the provider name share one option space with field options, so
  // they must not collide with those either.
  for_each_provider([&](const auto& row) {
    EXPECT_TRUE(options.insert(std::string(row.flag)).second) << row.flag;
    EXPECT_TRUE(options.insert("--" + std::string(row.name)).second) << row.name;
  });
}

TEST(FieldTablesTest, EveryFieldIsReadFromTheFileTheEnvironmentAndEachOfItsOptions) {
  const zorvane::test::TempDir home;
  AgentConfig base;
  base.agent_id = "id";
  base.name = "nm";
  base.pairing_key = "pk";
  base.machine_id = "mid";
  for (const FieldCase& f : every_field()) {
    if (f.key == "agent_id" || f.key == "name" || f.key == "pairing_key" || f.key == "machine_id") {
      continue;  // fixed by the base environment, which wins over the file
    }
    // expected differs from base only in this field, so any stray change made by a source shows up
    // in the comparison.
    const AgentConfig expected = with_sample(base, f.key);

    zorvane::test::TempDir dir;
    // A JSON object with just this key, read through CODEX_AGENT_CONFIG, must give the same config
    // as the other sources.
    const auto file = dir.write("c.json", "{\"" + f.key + "\": " + f.file_value + "}");
    FakeEnv with_file = base_env(home);
    with_file["CODEX_AGENT_CONFIG"] = file.string();
    EXPECT_EQ(build({}, with_file), expected) << f.key << " from the file";

    for (const std::string& variable : f.env) {
      FakeEnv env = base_env(home);
      // Each variable must set the field on its own, so every alias of a field is checked.
      env[variable] = f.env_value;
      EXPECT_EQ(build({}, env), expected) << variable;
      // Blank counts as unset: the file's value stays.
      env = with_file;
      env[variable] = " \t";
      EXPECT_EQ(build({}, env), expected) << variable << " blank";
    }

    if (f.is_switch) {
      // The option that moves the value away from its default gives `expected`; the other
      // one after it gives the default back.
      const std::vector<std::string>& o = f.options;
      ASSERT_EQ(o.size(), 2u) << f.key;
      // Options are stored on, then off, so for a switch that is on by default the away option is
      // o[1].
      const std::string& away = f.default_on ? o[1] : o[0];
      const std::string& back = f.default_on ? o[0] : o[1];
      EXPECT_EQ(build({away}, base_env(home)), expected) << away;
      // Giving both options yields base again, which shows the later option wins.
      EXPECT_EQ(build({away, back}, base_env(home)), base) << away << " " << back;
    } else {
      for (const std::string& option : f.options) {
        // Each value option takes the next argument as its value.
        EXPECT_EQ(build({option, f.arg_value}, base_env(home)), expected) << option;
      }
    }

    // What is read is saved under the same key and read back.
    const auto reparsed = parse_config_file(render_config_file(expected));
    ASSERT_TRUE(reparsed.has_value()) << f.key;
    // The round trip goes through render_config_file, so a field rendered under another key or
    // with its padding lost would fail here.
    EXPECT_EQ(reparsed->values, expected) << f.key;
  }
}

TEST(FieldTablesTest, ExactlyTheSecretOptionsHaveTheirValuesHidden) {
  std::set<std::string> secret;
  for (const FieldCase& f : every_field()) {
    for (const std::string& option : f.options) {
      // Each option follows a non-secret "--name n" pair. A secret option's value must be reported
      // at index 3, and --name's value at index 1 never.
      const auto positions = secret_argument_positions({"--name", "n", option, "value"});
      if (f.is_switch) {
        EXPECT_TRUE(positions.empty()) << option;
      } else if (f.secret) {
        EXPECT_EQ(positions, std::vector<std::size_t>{3}) << option;
        secret.insert(option);
      } else {
        EXPECT_TRUE(positions.empty()) << option;
      }
    }
  }
  // The set is compared exactly, so a secret flag that is lost or newly added makes this fail.
  EXPECT_EQ(secret, (std::set<std::string>{"--token", "--pairing-key", "--opencode-password"}));
}

TEST(ProviderTableTest, NamesAliasesAndOptionsSelectTheirProvider) {
  const zorvane::test::TempDir home;
  std::size_t rows = 0;
  for_each_provider([&](const auto& row) {
    ++rows;
    const std::string name(row.name);
    // Kind-to-name and name-to-kind must map back onto the same row.
    EXPECT_EQ(provider_name(row.kind), row.name);
    EXPECT_EQ(parse_agent_provider(name), row.kind) << name;
    for (const auto alias : row.aliases) {
      if (!alias.empty()) {
        EXPECT_EQ(parse_agent_provider(alias), row.kind) << alias;
      }
    }
    for (const std::string& option : {std::string(row.flag), "--" + name}) {
      // Another provider first: the later option wins.
      const std::string other = row.kind == AgentProvider::Kimi ? "-cd" : "-km";
      // provider holds the chosen provider's name as text.
      EXPECT_EQ(build({other, option}, base_env(home)).provider, name) << option;
    }
  });
  // Five rows; the std::get<0> to std::get<4> calls below depend on this order and count.
  EXPECT_EQ(rows, 5u);
}

TEST(ProviderTableTest, GivenSettingsLeaveOutBlankTextsAndKeepTheRestAsTheyAre) {
  AgentConfig config;
  config.codex.bin = " ";
  config.codex.home = " \t";
  config.codex.model = " m ";
  config.claude.model = "";
  config.claude.agent = "\xE3\x80\x80";
  config.claude.settings = " {} ";
  config.opencode.attach_url = "  ";
  config.opencode.password = " ";
  config.opencode.username = "u";
  config.opencode.port = 0;
  config.gemini.approval_mode = "\n";
  config.gemini.yolo = true;
  config.kimi.config_file = " ";
  config.kimi.agent = "a";

  // given_settings takes the provider's row from kProviders by position.
  const auto codex = given_settings(config, std::get<0>(kProviders));
  const auto claude = given_settings(config, std::get<1>(kProviders));
  const auto opencode = given_settings(config, std::get<2>(kProviders));
  const auto gemini = given_settings(config, std::get<3>(kProviders));
  const auto kimi = given_settings(config, std::get<4>(kProviders));
  EXPECT_EQ(codex.bin, " ") << "a program name is never left out";
  EXPECT_EQ(codex.home, std::nullopt);
  EXPECT_EQ(codex.model, " m ") << "texts are not trimmed";
  EXPECT_EQ(claude.model, std::nullopt);
  EXPECT_EQ(claude.agent, std::nullopt) << "blank in any script";
  EXPECT_EQ(claude.settings, " {} ");
  EXPECT_EQ(opencode.attach_url, std::nullopt);
  EXPECT_EQ(opencode.password, std::nullopt);
  EXPECT_EQ(opencode.username, "u");
  // A port of 0 and a set switch are kept, because only texts are checked for blankness.
  EXPECT_EQ(opencode.port, 0);
  EXPECT_EQ(gemini.approval_mode, std::nullopt);
  EXPECT_TRUE(gemini.yolo);
  EXPECT_EQ(kimi.config_file, std::nullopt);
  EXPECT_EQ(kimi.agent, "a");
  // Nothing else changes.
  AgentConfig expected = config;
  // Exactly seven blank texts become nullopt; comparing whole sections shows nothing else moved.
  expected.codex.home = expected.claude.model = expected.claude.agent = std::nullopt;
  expected.opencode.attach_url = expected.opencode.password = std::nullopt;
  expected.gemini.approval_mode = expected.kimi.config_file = std::nullopt;
  EXPECT_EQ(codex, expected.codex);
  EXPECT_EQ(claude, expected.claude);
  EXPECT_EQ(opencode, expected.opencode);
  EXPECT_EQ(gemini, expected.gemini);
  EXPECT_EQ(kimi, expected.kimi);
}

TEST(ProviderHelpTest, ListsEveryProviderAndEveryListedOption) {
  const std::string shortcuts = provider_shortcuts_help();
  const std::string names = provider_names_help();
  const std::string options = provider_options_help();
  // The shortcuts text opens with the line for plain zv with no flag, which names the default
  // provider.
  EXPECT_TRUE(shortcuts.starts_with("Provider shortcuts:\n  zv               # codex (default)\n"));
  EXPECT_TRUE(options.starts_with("Provider options:\n"));
  for_each_provider([&](const auto& row) {
    std::string line = "  zv " + std::string(row.flag);
    // A shortcut line is "  zv " plus the flag, padded to 19 columns before "# name". With a
    // three-character flag such as -cd, that is 8 characters plus 11 spaces.
    line.resize(19, ' ');
    EXPECT_NE(shortcuts.find("\n" + line + "# " + std::string(row.name) + "\n"), std::string::npos)
        << row.name;
    EXPECT_NE(names.find(row.name), std::string::npos) << row.name;
  });
  // The row names in table order, joined by " | ".
  EXPECT_EQ(names, "codex | claude | opencode | gemini | kimi");
  for_each_provider([&](const auto& row) {
    for (const auto& field : row.fields) {
      for (const auto option : field.options) {
        if (option.empty()) continue;
        // A value option is listed with its value name after a space, and a switch alone. Each
        // line must appear exactly when the field is marked listed, so unlisted options must not
        // appear at all.
        const std::string line = "\n  " + std::string(option) +
                                 (field.is_switch() ? "" : " " + std::string(field.value_name)) +
                                 "\n";
        EXPECT_EQ(options.find(line) != std::string::npos, field.listed) << option;
      }
    }
  });
}

}  // namespace
}  // namespace zorvane::config
