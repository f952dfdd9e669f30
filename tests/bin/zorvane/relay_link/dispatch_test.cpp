/*
 * Tests for `handle_incoming`, `normalize_call_response` and `request_id`. `RecordingProvider`
 * plays the provider. It logs each call, notification and answer under a mutex, and delays them
 * according to the method name or a `holdMs` member. `DispatchTest` puts that provider, a cipher
 * keyed from a fixed pairing string and a temporary root into a `DispatchContext`. It feeds each
 * message through `handle_incoming`, then drains and decrypts the `Outbox` to compare replies.
 * Provider-side order and the effect of a bounded `ProviderQueue` are checked from the recorded
 * log.
 */
#include "bin/zorvane/relay_link/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

#include "tests/support/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::relay_link {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

/// Records every operation as the provider takes it; "slow/<ms>" calls answer after that many
/// milliseconds, as a provider that has the request at once; "hold/<ms>" calls, notifications
/// and answers with a "holdMs" member take that long before the provider has them.
class RecordingProvider : public provider::ProviderClient {
 public:
  // Forwards with an empty handoff, so plain calls and handoff calls share one path and one
  // record.
  asio::awaitable<Result<Json>> call(std::string method, Json params) override {
    co_return co_await call_with_handoff(std::move(method), std::move(params), {});
  }
  asio::awaitable<Result<Json>> call_with_handoff(std::string method, Json params,
                                                  provider::Handoff handoff) override {
    // The pause comes before recording and handoff, so the provider only has the request after the
    // delay; "hold/20" gives `substr(5)` "20", a 20 ms wait.
    if (method.starts_with("hold/")) co_await pause(std::stoi(method.substr(5)));
    record("call", method, params);
    // The handoff is signalled before any slow/ wait, so a slow/ request counts as taken at once
    // while its answer is still pending.
    handoff.send(true);
    if (method.starts_with("slow/")) {
      co_await pause(std::stoi(method.substr(5)));
      co_return Json{{"done", method}};
    }
    // Only the outer message "call failed" is expected in the reply; the wrapped "inner cause"
    // must not reach the remote side.
    if (method == "fail") co_return Error("inner cause").wrap("call failed");
    // Already shaped like a reply, with a foreign id 999: the expected reply keeps the error but
    // carries the request's own id.
    if (method == "reply") co_return Json{{"error", {{"code", -1}}}, {"id", 999}};
    co_return Json{{"echo", params}};
  }
  asio::awaitable<Result<void>> notify(std::string method, Json params) override {
    co_await pause(params);
    record("notify", method, params);
    // Notification failures are swallowed; the tests expect no reply for this error.
    co_return Error("ignored");
  }
  asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override {
    co_await pause(result);
    record("respond", std::to_string(id), result);
    co_return Result<void>{};
  }
  provider::EventReceiver subscribe() override { return {}; }

  // Returns a copy under the lock, because provider tasks may still be recording while a test
  // reads.
  std::vector<Json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  static asio::awaitable<void> pause(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Null params, results without `holdMs` and non-object values pass straight through with no
  // wait.
  static asio::awaitable<void> pause(const Json& value) {
    if (value.is_object() && value.contains("holdMs")) co_await pause(value["holdMs"].get<int>());
  }
  void record(const std::string& op, const std::string& what, const Json& arg) {
    std::lock_guard lock(mutex_);
    records_.push_back(Json::array({op, what, arg}));
  }
  std::mutex mutex_;
  std::vector<Json> records_;
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    context_.provider = provider_;
    context_.cipher = cipher_;
    context_.root = std::make_shared<const std::filesystem::path>(dir_.path());
  }

  /// Handles one message as it arrives from the wire (written and parsed again, so that
  /// numbers have their parsed types), then lets spawned request tasks finish for `settle`.
  void handle(const Json& sent, std::chrono::milliseconds settle = 50ms) {
    // The round trip turns a C++ literal such as 7, built as a signed integer, into the unsigned
    // type the parser gives non-negative whole numbers, which is what `request_id` sees on the
    // wire.
    const Json message = Json::parse(sent.dump());
    test::run_async([&]() -> asio::awaitable<void> {
      co_await handle_incoming(message, routing_, context_, outbox_);
      // Without this wait, replies from spawned request tasks could land after `replies()` has
      // already drained the outbox.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(settle);
      co_await t.async_wait(asio::use_awaitable);
    });
  }

  /// The replies queued so far, opened, with the event and routing they were sealed under.
  std::vector<Json> replies() {
    std::vector<Json> out;
    std::vector<std::string> texts;
    // A limit of `size_t(-1)` drains everything queued, so each call to `replies()` sees only what
    // arrived since the last one.
    outbox_.try_take(texts, std::size_t(-1));
    for (const auto& text : texts) {
      // Every reply must be an "rpc" envelope with this fixture's routing and must open under the
      // same cipher; otherwise the EXPECTs fail, although the value is still pushed.
      auto env = envelope::parse_envelope(text);
      EXPECT_TRUE(env.ok());
      EXPECT_EQ(env->event, "rpc");
      EXPECT_EQ(env->routing, routing_);
      auto value = envelope::decrypt_value(*cipher_, *env);
      EXPECT_TRUE(value.ok());
      out.push_back(*value);
    }
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<const envelope::EnvelopeCipher> cipher_ =
      std::make_shared<const envelope::EnvelopeCipher>(envelope::derive_key("pairing"));
  envelope::RoutingHint routing_{"session", "thread-1", std::nullopt};
  DispatchContext context_;
  Outbox outbox_;
};

TEST_F(DispatchTest, ProviderRequestsAreAnsweredWithTheirRouting) {
  struct Case {
    Json message;
    Json reply;
  };
  // Refused ids (string "7", -1, 1.5, null) are echoed back exactly as they came, beside the "id
  // must be number" error.
  const Case cases[] = {
      {{{"id", 7}, {"method", "thread/list"}, {"params", {{"a", 1}}}},
       {{"id", 7}, {"result", {{"echo", {{"a", 1}}}}}}},
      {{{"id", 8}, {"method", "thread/list"}}, {{"id", 8}, {"result", {{"echo", nullptr}}}}},
      {{{"id", 9}, {"method", "reply"}}, {{"id", 9}, {"error", {{"code", -1}}}}},
      {{{"id", 10}, {"method", "fail"}}, {{"id", 10}, {"error", {{"message", "call failed"}}}}},
      {{{"id", "7"}, {"method", "thread/list"}},
       {{"id", "7"}, {"error", {{"message", "id must be number"}}}}},
      {{{"id", -1}, {"method", "x"}}, {{"id", -1}, {"error", {{"message", "id must be number"}}}}},
      {{{"id", 1.5}, {"method", "x"}},
       {{"id", 1.5}, {"error", {{"message", "id must be number"}}}}},
      {{{"id", nullptr}, {"method", "x"}},
       {{"id", nullptr}, {"error", {{"message", "id must be number"}}}}},
  };
  for (const auto& c : cases) {
    handle(c.message);
    // Replies are drained per case, so each case expects exactly one reply of its own.
    EXPECT_EQ(replies(), std::vector<Json>(1, c.reply)) << c.message;
  }
}

TEST_F(DispatchTest, WorkspaceRequestsGoToTheWorkspaceService) {
  dir_.write("hello.txt", "hi");
  // The file read gets a longer settle of 200 ms than the default 50 ms.
  handle({{"id", 7},
          {"method", "fs/read"},
          {"params", {{"path", (dir_.path() / "hello.txt").string()}}}},
         200ms);
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 7);
  EXPECT_EQ(got[0]["result"]["content"], "hi");

  handle({{"id", 3}, {"method", "fs/nope"}});
  const std::vector<Json> unsupported = {
      Json{{"id", 3}, {"error", {{"message", "unsupported fs method"}}}}};
  EXPECT_EQ(replies(), unsupported);

  handle({{"id", "3"}, {"method", "fs/list"}});
  const std::vector<Json> bad_id = {
      Json{{"id", "3"}, {"error", {{"message", "id must be number"}}}}};
  EXPECT_EQ(replies(), bad_id);
  // fs/ requests, including refused and unsupported ones, never reach the provider.
  EXPECT_TRUE(provider_->records().empty());
}

TEST_F(DispatchTest, NotificationsAndAnswersGetNoReply) {
  handle({{"method", "fs/list"}, {"params", {{"p", 1}}}});
  handle({{"method", "turn/steer"}});
  // Answers with a result, with an error, or with neither all go to `respond`: an error answer
  // hands over the whole error object, and a bare id gives null.
  handle({{"id", 9}, {"result", nullptr}});
  handle({{"id", 9}, {"error", {{"code", 1}}}});
  handle({{"id", 9}});
  // A string id, a result with no id and a non-object message are dropped without reaching the
  // provider.
  handle({{"id", "9"}, {"result", 1}});
  handle({{"result", 1}});
  handle(Json::array({1, 2}));
  EXPECT_TRUE(replies().empty());
  const std::vector<Json> expected = {
      Json::array({"notify", "fs/list", Json{{"p", 1}}}),
      Json::array({"notify", "turn/steer", nullptr}),
      Json::array({"respond", "9", nullptr}),
      Json::array({"respond", "9", Json{{"error", {{"code", 1}}}}}),
      Json::array({"respond", "9", nullptr}),
  };
  EXPECT_EQ(provider_->records(), expected);
}

// The 20 ms reply is queued before the 200 ms one, so `handle_incoming` returns without awaiting
// the provider call.
TEST_F(DispatchTest, SlowProviderCallsRunConcurrentlyAndTheFasterReplyLeavesFirst) {
  const Json slow = Json::parse(R"({"id": 1, "method": "slow/200"})");
  const Json fast = Json::parse(R"({"id": 2, "method": "slow/20"})");
  test::run_async([&]() -> asio::awaitable<void> {
    co_await handle_incoming(slow, routing_, context_, outbox_);
    co_await handle_incoming(fast, routing_, context_, outbox_);
  });
  const auto got = replies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 2);
  EXPECT_EQ(got[1]["id"], 1);
}

// Delays of 60, 40, 20, 10 and 0 ms shrink down the list; if each message went to the provider on
// its own, the records would come out reversed.
TEST_F(DispatchTest, EverythingForTheProviderReachesItInTheOrderItCame) {
  // Each message before the last takes longer to reach the provider than the one after it.
  const Json sent[] = {
      Json{{"id", 9}, {"result", {{"holdMs", 60}}}},
      Json{{"method", "turn/steer"}, {"params", {{"holdMs", 40}}}},
      Json{{"id", 1}, {"method", "hold/20"}},
      Json{{"id", 8}, {"error", {{"holdMs", 10}}}},
      Json{{"method", "turn/interrupt"}},
  };
  test::run_async([&]() -> asio::awaitable<void> {
    for (const auto& message : sent) {
      co_await handle_incoming(Json::parse(message.dump()), routing_, context_, outbox_);
    }
  });
  std::vector<Json> kinds;
  for (const auto& r : provider_->records()) kinds.push_back(Json::array({r[0], r[1]}));
  const std::vector<Json> expected = {
      Json::array({"respond", "9"}),
      Json::array({"notify", "turn/steer"}),
      Json::array({"call", "hold/20"}),
      Json::array({"respond", "8"}),
      Json::array({"notify", "turn/interrupt"}),
  };
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(replies(), (std::vector<Json>{Json{{"id", 1}, {"result", {{"echo", nullptr}}}}}));
}

TEST_F(DispatchTest, RequestThatFindsTheProviderQueueFullIsRefused) {
  // A limit of 2 messages or 1 << 20 = 1048576 bytes. The held call and the steer notification
  // fill it. The thread/list request is refused with an immediate reply, ahead of the held call's
  // reply, and answer 7 is dropped silently.
  context_.to_provider = std::make_shared<const ProviderQueue>(2, 1 << 20);
  test::run_async([&]() -> asio::awaitable<void> {
    co_await handle_incoming(Json::parse(R"({"id": 1, "method": "hold/100"})"), routing_, context_,
                             outbox_);
    co_await handle_incoming(Json::parse(R"({"method": "turn/steer"})"), routing_, context_,
                             outbox_);
    co_await handle_incoming(Json::parse(R"({"id": 2, "method": "thread/list"})"), routing_,
                             context_, outbox_);
    co_await handle_incoming(Json::parse(R"({"id": 7, "result": null})"), routing_, context_,
                             outbox_);
  });
  const auto got = replies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Json{{"id", 2},
                          {"error",
                           {{"message",
                             "too many messages waiting for the provider (at most 2 or 1048576 "
                             "bytes)"}}}}));
  EXPECT_EQ(got[1], (Json{{"id", 1}, {"result", {{"echo", nullptr}}}}));
  // The answer found the queue full as well and was dropped.
  std::vector<Json> kinds;
  for (const auto& r : provider_->records()) kinds.push_back(Json::array({r[0], r[1]}));
  EXPECT_EQ(kinds, (std::vector<Json>{Json::array({"call", "hold/100"}),
                                      Json::array({"notify", "turn/steer"})}));
}

TEST(NormalizeCallResponseTest, PassesRepliesThroughAndWrapsEverythingElse) {
  // A reply-shaped value keeps its result but takes the request id 4, replacing its own id 1.
  EXPECT_EQ(normalize_call_response(4, Json{{"id", 1}, {"result", {{"x", 1}}}}),
            (Json{{"id", 4}, {"result", {{"x", 1}}}}));
  // An object with an error member becomes the error reply; any other value, arrays included, is
  // wrapped as the result.
  EXPECT_EQ(normalize_call_response(4, Json{{"error", "e"}}), (Json{{"id", 4}, {"error", "e"}}));
  EXPECT_EQ(normalize_call_response(4, Json{{"turnId", "t"}}),
            (Json{{"id", 4}, {"result", {{"turnId", "t"}}}}));
  EXPECT_EQ(normalize_call_response(4, Json::array({1})), (Json{{"id", 4}, {"result", {1}}}));
}

TEST(RequestIdTest, AcceptsOnlyNonNegativeWholeNumbers) {
  // 18446744073709551615 is the largest `std::uint64_t` and 0 the smallest; everything in the loop
  // is rejected, whether as the wrong type, a float or out of range.
  EXPECT_EQ(request_id(Json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(request_id(Json::parse("0")), 0u);
  for (const char* text :
       {"-0", "-1", "1.0", "1e2", "18446744073709551616", "\"1\"", "null", "true"}) {
    EXPECT_FALSE(request_id(Json::parse(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace zorvane::relay_link
