#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "provider/kimi/client/backend.hpp"
#include "provider/kimi/kimi.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::kimi {

/// The Kimi adapter. Each thread gets a worker on its first turn and keeps it until the
/// worker's process exits; the next turn then starts a new one. A turn is one prompt to the
/// thread's worker and ends with the worker's reply to it, or with the worker's exit.
class KimiClient final : public ProviderClient {
 public:
  explicit KimiClient(KimiSettings settings);
  /// Lets go of every worker, which closes their standard input.
  ~KimiClient() override;

  KimiClient(const KimiClient&) = delete;
  KimiClient& operator=(const KimiClient&) = delete;

  boost::asio::awaitable<Result<Json>> call(std::string method, Json params) override;
  boost::asio::awaitable<Result<void>> notify(std::string method, Json params) override;
  /// Answers the worker that asked for approval `id` with the remote user's decision (deny
  /// unless the answer plainly allows); an unknown id does nothing.
  boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override;
  EventReceiver subscribe() override;

 private:
  boost::asio::awaitable<Result<Json>> start_turn(const Json& params);
  boost::asio::awaitable<Result<Json>> interrupt(const Json& params);
  /// The live worker of `thread_id`, started now when it has none.
  boost::asio::awaitable<Result<std::shared_ptr<KimiWorker>>> get_or_spawn_worker(
      const std::string& thread_id);
  /// The first worker whose running turn is `turn_id`.
  std::shared_ptr<KimiWorker> find_worker_by_turn_id(const std::string& turn_id) const;

  std::shared_ptr<Backend> backend_;
};

}  // namespace zorvane::provider::kimi
