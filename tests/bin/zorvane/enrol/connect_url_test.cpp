/*
 * Tests connect_url and open_connect_url. connect_url builds the enrolment URL from an
 * AgentConfig's server and identity fields; open_connect_url prints that URL and may start an
 * opener program. config_for fills the identity with characters that need escaping, and kQuery is
 * the exact query those characters must produce. open_with puts a fake opener, or none, on a
 * temporary PATH, captures console output, runs the call on an executor, and checks that no child
 * process is left behind.
 */
#include "bin/zorvane/enrol/connect_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>

#include "runtime/console.hpp"
#include "tests/support/async.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::app {
namespace {
using ::testing::StartsWith;

config::AgentConfig config_for(std::string server) {
  config::AgentConfig config;
  config.server = std::move(server);
  config.agent_id = "agent-1";
  // '+', '/' and '=' in the key and the space in the machine id all need encoding in the query.
  config.pairing_key = "k+/=";
  config.machine_id = "m 1";
  return config;
}

// In this order, '+', '/' and '=' become %2B, %2F and %3D, and the machine id's space becomes '+'.
constexpr std::string_view kQuery =
    "agentId=agent-1&pairingKey=k%2B%2F%3D&scope=user&machineId=m+1&autoConnect=1";

// Expected behaviour: the path is dropped and trailing slashes become one, https is added when no
// scheme is given, an existing query is kept ahead of the parameters, and IPv6 brackets stay. An
// empty or unparseable server gives no URL.
TEST(ConnectUrl, ServerWithPathSlashAndTheFiveParameters) {
  const struct {
    std::string server;
    std::optional<std::string> url;  // "?" + kQuery is appended; nullopt: no URL
  } cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/?"},
      {"http://relay.test:1///", "http://relay.test:1/?"},
      {"https://relay.test/base/path/", "https://relay.test/?"},
      {"relay.test:8443", "https://relay.test:8443/?"},
      {"127.0.0.1:8787/", "https://127.0.0.1:8787/?"},
      {"relay.test", "https://relay.test/?"},
      {"https://relay.test/x?team=a%20b&y=1", "https://relay.test/?team=a%20b&y=1&"},
      {"http://[::1]:9/", "http://[::1]:9/?"},
      {"", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = connect_url(config_for(c.server));
    if (!c.url) {
      EXPECT_EQ(url, std::nullopt) << c.server;
    } else {
      EXPECT_EQ(url, *c.url + std::string(kQuery)) << c.server;
    }
  }
}

/// PATH pointing at a directory of fake programs for the length of a test.
class ScopedPath {
 public:
  // The ScopedEnv member keeps PATH set to the given directory for as long as this object lives.
  explicit ScopedPath(const std::filesystem::path& dir) : path_("PATH", dir.string()) {}

 private:
  zorvane::test::ScopedEnv path_;
};

struct Opened {
  std::string out, err;
  std::vector<std::string> record;
};

/// Calls open_connect_url with a fake "xdg-open" (or none) on PATH and waits until the opener
/// has been reaped.
Opened open_with(const config::AgentConfig& config, bool with_opener) {
  test::TempDir dir;
  const auto record = dir.path() / "opened.txt";
  std::filesystem::create_directories(dir.path() / "bin");
  // Without the opener, PATH holds only an empty directory, so starting the program is expected to
  // fail.
  if (with_opener) test::install_fake_opener(dir.path() / "bin", record);
  ScopedPath path(dir.path() / "bin");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  test::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    open_connect_url(ex, config);
    co_return;
  });
  // Flushing before the capture ends makes sure buffered console text is included.
  runtime::flush_console();
  Opened out;
  out.out = ::testing::internal::GetCapturedStdout();
  out.err = ::testing::internal::GetCapturedStderr();
  out.record = test::read_lines(record);
  int status = 0;
  errno = 0;
  // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all. An
  // opener that was started but never waited for would therefore fail this check.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no child left unreaped";
  EXPECT_EQ(errno, ECHILD);
  return out;
}

TEST(OpenConnectUrl, OpensTheUrlWhenAllowed) {
  auto config = config_for("http://relay.test:1");
  const std::string url = "http://relay.test:1/?" + std::string(kQuery);

  config.open_browser = true;
  const auto opened = open_with(config, true);
  EXPECT_EQ(opened.out, "接続用のURLを開きます:\n  " + url + "\n");
  EXPECT_EQ(opened.err, "");
  // Exactly one record line shows the opener was run once with the URL.
  EXPECT_EQ(opened.record, std::vector<std::string>{"1 " + url});

  config.open_browser = false;
  // With open_browser false, only the other heading and the URL are printed.
  const auto shown = open_with(config, true);
  EXPECT_EQ(shown.out, "接続用のURL:\n  " + url + "\n");
  EXPECT_TRUE(shown.record.empty()) << "nothing is started";
}

TEST(OpenConnectUrl, OpenerThatCannotStartIsReported) {
  auto config = config_for("relay.test");
  const auto opened = open_with(config, false);
  EXPECT_EQ(opened.out,
            "接続用のURLを開きます:\n  https://relay.test/?" + std::string(kQuery) + "\n");
  // Only the start and end of the message are fixed; the text in between is not checked.
  EXPECT_THAT(opened.err, StartsWith("ブラウザを開けませんでした: "));
  EXPECT_THAT(opened.err, ::testing::EndsWith("\n"));
}

TEST(OpenConnectUrl, UnusableServerShowsNothing) {
  // An unusable server gives no URL, so nothing is printed or started.
  const auto opened = open_with(config_for("not a url"), true);
  EXPECT_EQ(opened.out, "");
  EXPECT_EQ(opened.err, "");
  EXPECT_TRUE(opened.record.empty());
}

}  // namespace
}  // namespace zorvane::app
