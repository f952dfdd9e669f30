// Request round trips and event throughput through CodexClient, against the fake app-server
// (tests/fakes/codex_app_server) over real pipes. The client runs on an io_context served by
// two threads, like the agent's runtime; the benchmark thread only waits for each batch.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "provider/codex/client/codex_client.hpp"

namespace {

namespace asio = boost::asio;
using zorvane::provider::Json;
using zorvane::provider::codex::CodexClient;
using zorvane::provider::codex::CodexSettings;

// Path of the fake app-server script, built from the ZV_SOURCE_DIR macro; the client spawns it as
// its server process.
const std::string kFake = ZV_SOURCE_DIR "/tests/fakes/codex_app_server/fake_app_server.js";

/// One io_context with two threads and one client to the fake app-server, for the whole run.
struct Bench {
  Bench() : work(asio::make_work_guard(ioc)) {
    // Both threads block in run() until the work guard is released; the guard keeps run() from
    // returning while the io_context has no pending work.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    auto started = asio::co_spawn(
        ioc,
        []() -> asio::awaitable<std::shared_ptr<CodexClient>> {
          CodexSettings options{kFake, std::nullopt, std::nullopt};
          auto client =
              co_await CodexClient::spawn(co_await asio::this_coro::executor, std::move(options));
          if (!client.ok()) throw std::runtime_error("start failed: " + client.error().message());
          co_return std::move(*client);
        },
        asio::use_future);
    client = started.get();
  }

  // The concurrency hint of 2 matches the two threads started in the constructor; ioc is declared
  // before work because the constructor builds the guard from it.
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::shared_ptr<CodexClient> client;
};

Bench& bench() {
  static Bench* instance = new Bench();  // lives until exit: the client's tasks outlive main
  return *instance;
}

/// `callers` coroutines each make one "thread/list" call; returns when all are answered.
void call_batch(int callers) {
  Bench& b = bench();
  std::promise<void> done;
  // The counter is shared because the coroutines are detached and finish in any order; the one
  // whose fetch_sub returns 1 is the last, e.g. with 32 callers the 32nd completion fulfils the
  // promise.
  auto left = std::make_shared<std::atomic<int>>(callers);
  for (int i = 0; i < callers; ++i) {
    asio::co_spawn(
        b.ioc,
        [&b, &done, left]() -> asio::awaitable<void> {
          const Json params = Json::object();
          auto r = co_await b.client->call("thread/list", params);
          if (!r.ok()) throw std::runtime_error(r.error().message());
          if (left->fetch_sub(1) == 1) done.set_value();
        },
        asio::detached);
  }
  // Blocks the benchmark thread only, so the measured time is one whole batch of concurrent round
  // trips.
  done.get_future().get();
}

void BM_CallRoundTrip(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) call_batch(callers);
  // Each iteration is one batch, so items are iterations times callers.
  state.SetItemsProcessed(state.iterations() * callers);
  state.counters["calls_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * callers), benchmark::Counter::kIsRate);
}
// Real time is used because the benchmark thread sleeps while the two io_context threads do the
// work.
BENCHMARK(BM_CallRoundTrip)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);

/// The fake prints `count` notifications; one subscriber reads until the last arrives.
void BM_EventThroughput(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bench& b = bench();
  std::uint64_t received = 0, lost = 0;
  for (auto _ : state) {
    // Capturing by reference is sound only because run.get() waits for this coroutine before the
    // locals go out of scope.
    auto run = asio::co_spawn(
        b.ioc,
        [&]() -> asio::awaitable<void> {
          // The subscription is taken before the flood call is spawned, so notifications emitted
          // in answer to it are not missed.
          auto events = b.client->subscribe();
          asio::co_spawn(
              b.ioc,
              [&b, count]() -> asio::awaitable<void> {
                const Json params{{"count", count}, {"method", "bench/tick"}};
                auto r = co_await b.client->call("fake/flood", params);
                if (!r.ok()) throw std::runtime_error(r.error().message());
              },
              asio::detached);
          for (;;) {
            auto item = co_await events.recv();
            if (item.closed) throw std::runtime_error("event channel closed");
            // lagged counts events dropped while this receiver fell behind; they add to
            // lost_to_lag but not to received.
            lost += item.lagged;
            if (!item.value) continue;
            const Json& e = **item.value;
            auto payload = e.find("payload");
            // Other events on the channel, such as the flood call's own traffic, are ignored.
            if (payload == e.end() || payload->value("method", "") != "bench/tick") continue;
            ++received;
            // Sequence numbers run from 0, so with count 20000 the batch ends at seq 19999.
            if ((*payload)["params"].value("seq", -1) == count - 1) break;
          }
        },
        asio::use_future);
    run.get();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
  // Both counters are totals over every iteration, not per-iteration figures.
  state.counters["lost_to_lag"] = static_cast<double>(lost);
  state.counters["received"] = static_cast<double>(received);
}
BENCHMARK(BM_EventThroughput)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
