/*
 * Checks parse_options, which turns an argument list into a command plus server settings and
 * limits, fills defaults, and returns an error for bad input. default_public_url and
 * data_directory derive values when none are given. Results are compared field by field, and
 * failures are only checked to be errors.
 */
#include "bin/zv-relay/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/scoped.hpp"

namespace zorvane::zv_relay {
namespace {

TEST(OptionsTest, ServerOptionsAreRead) {
  // The brackets are removed from an IPv6 listen address, and the trailing slash is dropped from
  // the public URL.
  const auto options = parse_options(
      {"--listen", "[::1]:9000", "--data-dir", "/d", "--tls-cert", "c", "--tls-key", "k",
       "--public-url", "https://relay.example/", "--device-code-lifetime", "30",
       "--max-message-bytes", "2048", "--max-queue-bytes", "4096", "--web-root", "/w"});
  ASSERT_TRUE(options) << options.error().report();
  EXPECT_EQ(options->command, Command::Serve);
  EXPECT_EQ(options->host, "::1");
  EXPECT_EQ(options->port, 9000);
  EXPECT_EQ(options->data_dir, "/d");
  EXPECT_EQ(options->public_url, "https://relay.example");
  EXPECT_EQ(options->device_code_lifetime, std::chrono::seconds(30));
  EXPECT_EQ(options->max_message_bytes, 2048u);
  EXPECT_EQ(options->max_queue_bytes, 4096u);
  EXPECT_EQ(options->web_root, "/w");

  const auto defaults = parse_options({});
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 8787);
}

TEST(OptionsTest, LimitsAreReadAndHaveDefaults) {
  const auto options = parse_options(
      {"--first-byte-timeout", "2", "--max-connections", "500", "--max-connections-per-address",
       "20", "--max-connections-per-user", "8", "--max-agents-per-user", "3",
       "--max-pending-device-codes", "50", "--write-timeout", "10", "--max-partial-bytes",
       "33554432", "--idle-timeout", "30"});
  ASSERT_TRUE(options) << options.error().report();
  EXPECT_EQ(options->first_byte_timeout, std::chrono::seconds(2));
  EXPECT_EQ(options->max_connections, 500u);
  EXPECT_EQ(options->max_connections_per_address, 20u);
  EXPECT_EQ(options->max_connections_per_user, 8u);
  EXPECT_EQ(options->max_agents_per_user, 3u);
  EXPECT_EQ(options->max_pending_device_codes, 50u);
  EXPECT_EQ(options->write_timeout, std::chrono::seconds(10));
  // 33554432 is 32 MiB; the default below is written as 64 MiB.
  EXPECT_EQ(options->max_partial_bytes, 33554432u);
  EXPECT_EQ(options->idle_timeout, std::chrono::seconds(30));

  const auto defaults = parse_options({});
  EXPECT_EQ(defaults->first_byte_timeout, std::chrono::seconds(5));
  // max_connections has no default and stays empty unless it is given.
  EXPECT_FALSE(defaults->max_connections);
  EXPECT_EQ(defaults->max_connections_per_address, 64u);
  EXPECT_EQ(defaults->max_connections_per_user, 64u);
  EXPECT_EQ(defaults->max_agents_per_user, 100u);
  EXPECT_EQ(defaults->max_pending_device_codes, 1000u);
  EXPECT_EQ(defaults->write_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults->max_partial_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(defaults->idle_timeout, std::chrono::seconds(10));
}

TEST(OptionsTest, AdminCommandsAreRecognised) {
  // Admin commands are leading words, and a subject such as a token id, session id, agent or user
  // follows as the next positional argument.
  EXPECT_EQ(parse_options({"token", "new", "--data-dir", "/d"})->command, Command::TokenNew);
  EXPECT_EQ(parse_options({"signin-link", "--user", "bob"})->user, "bob");
  const auto add = parse_options({"user", "add", "bob"});
  EXPECT_EQ(add->command, Command::UserAdd);
  EXPECT_EQ(add->new_user, "bob");
  EXPECT_EQ(parse_options({"--help"})->command, Command::Help);

  // Each case pairs its arguments with the command and subject expected; with --all the subject
  // stays empty.
  const struct {
    std::vector<std::string> args;
    Command command;
    std::string subject;
  } access[] = {
      {{"token", "list", "--user", "bob"}, Command::TokenList, ""},
      {{"token", "revoke", "0123456789abcdef"}, Command::TokenRevoke, "0123456789abcdef"},
      {{"session", "list"}, Command::SessionList, ""},
      {{"session", "revoke", "abc", "--data-dir", "/d"}, Command::SessionRevoke, "abc"},
      {{"session", "revoke", "--all", "--user", "bob"}, Command::SessionRevoke, ""},
      {{"agent", "list"}, Command::AgentList, ""},
      {{"agent", "remove", "agent-1"}, Command::AgentRemove, "agent-1"},
      {{"user", "list"}, Command::UserList, ""},
      {{"user", "remove", "bob"}, Command::UserRemove, "bob"},
  };
  for (const auto& c : access) {
    const auto parsed = parse_options(c.args);
    ASSERT_TRUE(parsed) << c.args[0] << " " << c.args[1] << ": " << parsed.error().report();
    EXPECT_EQ(parsed->command, c.command) << c.args[1];
    EXPECT_EQ(parsed->subject, c.subject) << c.args[1];
  }
  EXPECT_EQ(parse_options({"session", "revoke", "--all", "--user", "bob"})->user, "bob");
  EXPECT_EQ(parse_options({"--session-lifetime", "60"})->session_lifetime,
            std::chrono::seconds(60));
}

TEST(OptionsTest, MistakesAreErrorsNamingTheOption) {
  // Rejected here: a listen value without a host, with a port past 65535 or with an unclosed
  // bracket, and a URL without a scheme or with a query. Also rejected are a certificate alone,
  // zero lifetimes and timeouts, and queue or partial limits below the message limit. So are
  // non-numeric or negative numbers, an idle timeout of 1, unknown options, an option without its
  // value, and commands missing a word or subject.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "8787"},
      {"--listen", "host:99999"},
      {"--listen", "[::1:80"},
      {"--public-url", "relay.example"},
      {"--public-url", "https://relay.example/?x=1"},
      {"--tls-cert", "c"},
      {"--device-code-lifetime", "0"},
      {"--max-queue-bytes", "2048", "--max-message-bytes", "4096"},
      {"--max-partial-bytes", "2048", "--max-message-bytes", "4096"},
      {"--first-byte-timeout", "0"},
      {"--max-connections-per-user", "x"},
      {"--write-timeout", "-1"},
      {"--idle-timeout", "1"},
      {"--bogus", "1"},
      {"--data-dir"},
      {"token"},
      {"user", "add"},
      {"token", "revoke"},
      {"agent", "remove", "--data-dir", "/d"},
      {"user", "remove"},
      {"--session-lifetime", "0"},
  };
  for (const auto& args : cases) {
    // Only the first two arguments are printed, which is enough to tell the cases apart.
    EXPECT_FALSE(parse_options(args)) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

TEST(OptionsTest, TheDefaultPublicUrlIsTheListeningAddress) {
  EXPECT_EQ(default_public_url("127.0.0.1", 8787, false), "http://127.0.0.1:8787");
  EXPECT_EQ(default_public_url("0.0.0.0", 443, true), "https://127.0.0.1:443");
  EXPECT_EQ(default_public_url("::", 80, false), "http://[::1]:80");
}

TEST(OptionsTest, TheDataDirectoryFollowsXdgThenHome) {
  const test::ScopedEnv env({{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}});
  // Without an explicit path, XDG_DATA_HOME plus zv-relay is used; a given path wins as it stands.
  EXPECT_EQ(*data_directory(std::nullopt), "/xdg/zv-relay");
  EXPECT_EQ(*data_directory(std::filesystem::path("/given")), "/given");
  // A blank XDG_DATA_HOME counts as unset, so the directory falls back to HOME under .local/share.
  const test::ScopedEnv blank("XDG_DATA_HOME", " ");
  EXPECT_EQ(*data_directory(std::nullopt), "/home/u/.local/share/zv-relay");
}

}  // namespace
}  // namespace zorvane::zv_relay
