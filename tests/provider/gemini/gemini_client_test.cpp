/*
 * Checks that respond only publishes a gemini/respond notification carrying the request id and the
 * answer under result, and that the thread list stays empty afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "provider/gemini/gemini.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"

namespace zorvane::provider::gemini {
namespace {

TEST(GeminiClient, AnswersAreOnlyEchoedAsEvents) {
  test::AsyncPool pool;
  // The client is created on the pool's executor, and each async call afterwards is run there
  // through pool.run.
  auto client = pool.run(create_client(pool.executor(), GeminiSettings{}));
  ASSERT_TRUE(client.ok());
  EventReceiver events = (*client)->subscribe();
  EXPECT_TRUE(pool.run((*client)->respond(3, {{"decision", "accept"}})).ok());
  const auto echoed = pool.run(test::next_event(events));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, Json({{"kind", "notify"},
                           {"payload",
                            {{"method", "gemini/respond"},
                             {"params", {{"id", 3}, {"result", {{"decision", "accept"}}}}}}},
                           {"provider", "gemini"}}));
  const Result<Json> threads = pool.run((*client)->call("thread/list", Json::object()));
  ASSERT_TRUE(threads.ok());
  EXPECT_EQ(*threads, Json({{"threads", Json::array()}})) << "nothing else changed";
}

}  // namespace
}  // namespace zorvane::provider::gemini
