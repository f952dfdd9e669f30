#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "provider/opencode/opencode.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::opencode {

class Backend;

/// The OpenCode adapter: every thread is backed by a session of an OpenCode server, reached
/// over its HTTP interface; a turn is one message to that session. Destroying the client
/// ends its tasks and stops the server it started.
class OpenCodeClient final : public ProviderClient {
 public:
  /// The client, doing nothing yet.
  explicit OpenCodeClient(OpenCodeSettings settings);
  ~OpenCodeClient() override;
  OpenCodeClient(const OpenCodeClient&) = delete;
  OpenCodeClient& operator=(const OpenCodeClient&) = delete;

  /// Starts the server and waits for it (unless attaching; see launch_server), then starts
  /// following its event stream on `ex`. Call once. A server that cannot be started is
  /// reported as an "opencode/error" event "failed to start opencode server: <reason>".
  boost::asio::awaitable<void> start(boost::asio::any_io_executor ex);

  boost::asio::awaitable<Result<Json>> call(std::string method, Json params) override;
  boost::asio::awaitable<Result<void>> notify(std::string method, Json params) override;
  /// Answers a permission prompt; always succeeds (failures become "opencode/error" events).
  boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override;
  EventReceiver subscribe() override;

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace zorvane::provider::opencode
