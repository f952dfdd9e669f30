// Reading and writing one provider line of about 1 KB (an agent message delta): the project's
// reader and writer beside nlohmann's own parse() and dump() on the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/json.hpp"

namespace {

using zorvane::runtime::Json;

// Serializes a fixed provider notification of 900 filler bytes plus a newline, quotes, a backslash
// and a tab, so every reader and writer takes its escaping paths on each run.
std::string delta_line() {
  Json line{{"method", "item/agentMessage/delta"},
            {"params",
             {{"threadId", "thr_0123456789abcdef"},
              {"turnId", "turn-1765600000000-42"},
              {"itemId", "msg_0123456789abcdef"},
              {"delta", std::string(900, 'x') + "\n\"quoted\" and \\ back\tslash"}}}};
  return line.dump();
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = delta_line();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  // Reporting the bytes handled per iteration turns the timing into throughput; the two dump
  // benchmarks report only time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseJson(benchmark::State& state) {
  const std::string text = delta_line();
  for (auto _ : state) benchmark::DoNotOptimize(zorvane::runtime::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed once before timing, so only serialization is measured.
  const Json value = Json::parse(delta_line());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}

void BM_AppendJson(benchmark::State& state) {
  const Json value = Json::parse(delta_line());
  std::string out;
  for (auto _ : state) {
    // Clearing rather than making a new string lets each pass reuse the storage grown by earlier
    // passes.
    out.clear();
    benchmark::DoNotOptimize(zorvane::runtime::append_json(out, value));
  }
}

BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_ParseJson);
BENCHMARK(BM_NlohmannDump);
BENCHMARK(BM_AppendJson);

}  // namespace

// Supplies main, which runs the four benchmarks registered above.
BENCHMARK_MAIN();
