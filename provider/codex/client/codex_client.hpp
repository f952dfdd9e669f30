#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "provider/codex/codex.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::codex {

/// The Codex adapter: a pass-through to a long-running "codex app-server" child. Requests are
/// written as single lines and matched with their responses by id; everything else the
/// app-server prints becomes a provider event. Destroying the client closes the app-server's
/// standard input, which ends it; the watchers of its output then finish by themselves.
class CodexClient final : public ProviderClient {
 public:
  /// Starts the app-server with the watchers of its output and exit, and does the
  /// "initialize"/"initialized" handshake. Fails with "cannot start the Codex app-server
  /// \"<bin>\"" (caused by the start error or "missing stdin|stdout|stderr", with a hint on
  /// installing or naming the program) or "the Codex app-server \"<bin>\" failed its
  /// handshake" (caused by the handshake's transport error).
  static boost::asio::awaitable<Result<std::shared_ptr<CodexClient>>> spawn(
      boost::asio::any_io_executor ex, CodexSettings options);

  ~CodexClient() override;
  CodexClient(const CodexClient&) = delete;
  CodexClient& operator=(const CodexClient&) = delete;

  /// Sends any request; "turn/start" without a usable "model" gets one when one is known.
  /// Completes with the whole response message; fails only on a transport failure.
  boost::asio::awaitable<Result<Json>> call(std::string method, Json params) override;
  /// As call(); the request has reached the app-server once its line is written.
  boost::asio::awaitable<Result<Json>> call_with_handoff(std::string method, Json params,
                                                         Handoff handoff) override;
  boost::asio::awaitable<Result<void>> notify(std::string method, Json params) override;
  boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override;
  EventReceiver subscribe() override;

  /// Writes one message as one line; lines of concurrent writers never interleave.
  boost::asio::awaitable<Result<void>> write_line(const Json& message);

  /// Writes a request under a fresh id and waits for its response; "response dropped" when
  /// the app-server's output ends first (or had already ended); "too many requests waiting
  /// for the app-server (at most 1024)" beyond kMaxPendingRequests. Nothing of the request is
  /// kept once the call has ended, also when its caller stops waiting. `handoff` is told once
  /// the request's line is written (or cannot be).
  boost::asio::awaitable<Result<Json>> send_with_id(std::string method, Json params,
                                                    Handoff handoff = {});

  /// The cached model, else the one "model/list" offers (then cached); nullopt when none.
  boost::asio::awaitable<std::optional<std::string>> resolve_model_for_turn();

  struct Parts;

 private:
  explicit CodexClient(std::unique_ptr<Parts> parts);
  /// Starts the process and the watchers of its output and exit, without the handshake.
  static Result<std::shared_ptr<CodexClient>> start(boost::asio::any_io_executor ex,
                                                    CodexSettings options);
  std::unique_ptr<Parts> parts_;
};

}  // namespace zorvane::provider::codex
