// Publish-to-receive throughput of the event broadcast: one sender thread publishes shared
// events while 1 or 4 receivers, coroutines on an io_context with 2 threads, drain them.
// Items per second counts events published; every receiver must see every one (the capacity
// holds a whole batch, so nothing is dropped).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"

namespace {
namespace asio = boost::asio;
using Event = std::shared_ptr<const std::string>;

void BM_BroadcastPublishToReceive(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  constexpr int kBatch = 10000;
  asio::io_context ioc(2);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  auto event = std::make_shared<const std::string>(
      R"({"kind":"notify","payload":{"method":"item/agentMessage/delta"}})");
  std::uint64_t lost = 0;

  for (auto _ : state) {
    auto tx = std::make_optional(zorvane::runtime::make_broadcast<Event>(kBatch));
    std::atomic<int> done{0};
    std::atomic<std::uint64_t> lagged{0};
    for (int r = 0; r < receivers; ++r) {
      asio::co_spawn(
          ioc,
          [rx = tx->subscribe(), &done, &lagged]() mutable -> asio::awaitable<void> {
            for (;;) {
              auto got = co_await rx.recv();
              if (got.closed) break;
              lagged += got.lagged;
              benchmark::DoNotOptimize(got.value);
            }
            ++done;
          },
          asio::detached);
    }
    for (int i = 0; i < kBatch; ++i) tx->send(event);
    tx.reset();
    while (done.load() != receivers) std::this_thread::yield();
    lost += lagged.load();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["lost"] = static_cast<double>(lost);
  work.reset();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_BroadcastPublishToReceive)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
