/*
 * Unit tests of the local router. Recorder is a subscriber that stores the text of each frame
 * delivered to it, counts its replaced() calls and answers deliver with a fixed flag. publish
 * returns how many subscribers accepted the frame. The tests check that only exact route matches
 * receive a frame, that a refusing subscriber still gets the frame but is not counted, and that
 * unsubscribe succeeds once. They also check that an agent route holds one subscriber, where a
 * newer one replaces the older, and what the channel names look like.
 */
#include "bin/zv-relay/routing/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::zv_relay::routing {
namespace {

/// Records what the router does to it.
class Recorder : public Subscriber {
 public:
  explicit Recorder(bool accepting = true) : accepting_(accepting) {}
  bool deliver(const Frame& frame) override {
    // Frame is a shared pointer to a const string, so dereferencing it copies the text into the
    // record.
    frames.push_back(*frame);
    // The router counts this answer. A refusing recorder still records the frame.
    return accepting_;
  }
  void replaced() override { ++replacements; }

  std::vector<std::string> frames;
  int replacements = 0;

 private:
  bool accepting_;
};

Frame frame(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(LocalRouterTest, PublishesToEverySubscriberOfTheRouteOnly) {
  auto router = make_local_router();
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>(), refusing = std::make_shared<Recorder>(false);
  router->subscribe(Route::user_consoles(1), a);
  router->subscribe(Route::user_consoles(1), b);
  router->subscribe(Route::user_consoles(1), refusing);
  router->subscribe(Route::user_consoles(2), other);
  router->subscribe(Route::agent_consoles(1, "x"), other);

  // Three subscribers share user_consoles(1), but the refusing one answers false, so the count is
  // 2. other listens on user 2 and on agent consoles of "x", and neither matches.
  EXPECT_EQ(router->publish(Route::user_consoles(1), frame("f1")), 2u);
  // An agent id of "y" instead of "x" is a different route, so nobody receives the frame.
  EXPECT_EQ(router->publish(Route::agent_consoles(1, "y"), frame("f2")), 0u);
  EXPECT_EQ(a->frames, std::vector<std::string>{"f1"});
  EXPECT_EQ(b->frames, std::vector<std::string>{"f1"});
  EXPECT_TRUE(other->frames.empty());

  EXPECT_TRUE(router->unsubscribe(Route::user_consoles(1), *a));
  // Removing a subscriber that is already gone returns false.
  EXPECT_FALSE(router->unsubscribe(Route::user_consoles(1), *a));
  // With a gone, only b accepts; refusing receives the frame but is not counted, so the result is
  // 1.
  EXPECT_EQ(router->publish(Route::user_consoles(1), frame("f3")), 1u);
  EXPECT_EQ(a->frames.size(), 1u);
}

TEST(LocalRouterTest, AnAgentRouteHasOneSubscriberAndANewOneReplacesTheOld) {
  auto router = make_local_router();
  const auto route = Route::agent(1, "agent-1");
  auto old_socket = std::make_shared<Recorder>(), new_socket = std::make_shared<Recorder>();
  EXPECT_FALSE(router->has_subscriber(route));
  router->subscribe(route, old_socket);
  EXPECT_TRUE(router->has_subscriber(route));
  // A second subscriber on an agent route calls replaced() on the first one once and takes the
  // route.
  router->subscribe(route, new_socket);
  EXPECT_EQ(old_socket->replacements, 1);
  EXPECT_EQ(router->publish(route, frame("to agent")), 1u);
  EXPECT_TRUE(old_socket->frames.empty());
  EXPECT_EQ(new_socket->frames, std::vector<std::string>{"to agent"});

  // The old connection's end must not take the route from the new one.
  EXPECT_FALSE(router->unsubscribe(route, *old_socket));
  EXPECT_TRUE(router->has_subscriber(route));
  EXPECT_TRUE(router->unsubscribe(route, *new_socket));
  EXPECT_FALSE(router->has_subscriber(route));
}

TEST(RouteTest, ChannelNamesTellRoutesApart) {
  // Each channel is a kind prefix followed by the user id and, for agent routes, the agent id,
  // joined by colons.
  EXPECT_EQ(Route::agent(3, "a").channel(), "agent:3:a");
  EXPECT_EQ(Route::agent_consoles(3, "a").channel(), "consoles:3:a");
  EXPECT_EQ(Route::user_consoles(3).channel(), "user:3");
}

}  // namespace
}  // namespace zorvane::zv_relay::routing
