#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

/// The real zv-relay (ZV_RELAY_BINARY) on a free loopback port with a data directory of its
/// own, for the length of a test.
class RelayProcess {
 public:
  /// Starts it with `extra_args` after --listen and --data-dir.
  explicit RelayProcess(std::vector<std::string> extra_args = {});
  ~RelayProcess();

  /// "http://127.0.0.1:<port>" (https with a certificate).
  const std::string& url() const { return url_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  /// The sign-in link the first start printed (empty after a restart).
  const std::string& first_signin_link() const { return first_link_; }
  /// Everything logged so far.
  std::string log();

  /// Runs an admin command ("token", "new", ...) against the data directory; its standard
  /// output without the final line feed. Fails the test when it does not succeed.
  std::string admin(std::vector<std::string> args);
  /// A new access token of `user` (the owner by default).
  std::string token(const std::optional<std::string>& user = {});
  /// A new one-time sign-in code of `user` (the owner by default).
  std::string signin_code(const std::optional<std::string>& user = {});
  /// Adds a user and returns their sign-in code.
  std::string add_user(const std::string& name);

  /// Stops it with SIGTERM and starts it again on the same port and data directory.
  void restart();

  pid_t pid() const { return process_->pid(); }
  /// Runs another server on the same data directory (and a free port) to its end.
  Outcome run_another_server();

 private:
  void start();
  TempDir dir_;
  std::filesystem::path data_dir_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<Spawned> process_;
  std::string listen_ = "127.0.0.1:0";
  std::string url_;
  std::string first_link_;
};

/// The code of a sign-in link ("...?code=<code>").
std::string code_of_link(const std::string& link);

}  // namespace zorvane::test
