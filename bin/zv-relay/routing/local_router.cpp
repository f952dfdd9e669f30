/*
 * Keeps the in-memory routing table of a single relay node: a map from each Route to its
 * subscribers, under one shared mutex so that publish and has_subscriber can read at the same time
 * while subscribe and unsubscribe write alone. An Agent route holds only its newest subscriber;
 * other routes collect subscribers in order.
 */
#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "bin/zv-relay/routing/router.hpp"

namespace zorvane::zv_relay::routing {

std::string Route::channel() const {
  switch (kind) {
    case Kind::Agent:
      return "agent:" + std::to_string(user_id) + ":" + agent_id;
    case Kind::AgentConsoles:
      return "consoles:" + std::to_string(user_id) + ":" + agent_id;
    case Kind::UserConsoles:
      break;
  }
  return "user:" + std::to_string(user_id);
}

namespace {

// Equal routes get equal hashes, since all three fields feed both this hash and the defaulted
// operator==.
struct RouteHash {
  std::size_t operator()(const Route& route) const {
    const std::size_t h = std::hash<std::string>()(route.agent_id);
    return h ^
           (std::hash<std::int64_t>()(route.user_id) * 31 + static_cast<std::size_t>(route.kind));
  }
};

class LocalRouter final : public Router {
 public:
  void subscribe(const Route& route, std::shared_ptr<Subscriber> subscriber) override {
    std::shared_ptr<Subscriber> previous;
    {
      std::unique_lock lock(mutex_);
      auto& list = table_[route];
      // On an Agent route the old subscriber is moved out and the list cleared, so the list ends
      // with the new one alone.
      if (route.kind == Route::Kind::Agent && !list.empty()) {
        previous = std::move(list.front());
        list.clear();
      }
      list.push_back(std::move(subscriber));
    }
    // replaced() runs after the lock is released, so a subscriber that calls back into the router
    // cannot deadlock on the mutex.
    if (previous) previous->replaced();
  }

  bool unsubscribe(const Route& route, const Subscriber& subscriber) override {
    std::unique_lock lock(mutex_);
    const auto found = table_.find(route);
    if (found == table_.end()) return false;
    auto& list = found->second;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const auto& s) { return s.get() == &subscriber; });
    if (it == list.end()) return false;
    list.erase(it);
    // Erasing an emptied entry lets has_subscriber take any entry as at least one subscriber.
    if (list.empty()) table_.erase(found);
    return true;
  }

  std::size_t publish(const Route& route, const Frame& frame) override {
    std::shared_lock lock(mutex_);
    const auto found = table_.find(route);
    if (found == table_.end()) return 0;
    std::size_t taken = 0;
    // Only subscribers whose deliver accepts the frame are counted, so 0 can also mean every
    // subscriber was closing.
    for (const auto& subscriber : found->second) {
      if (subscriber->deliver(frame)) ++taken;
    }
    return taken;
  }

  bool has_subscriber(const Route& route) const override {
    std::shared_lock lock(mutex_);
    return table_.count(route) != 0;
  }

 private:
  mutable std::shared_mutex mutex_;
  /// Subscribers per route, in subscription order; no entry holds an empty list.
  std::unordered_map<Route, std::vector<std::shared_ptr<Subscriber>>, RouteHash> table_;
};

}  // namespace

std::unique_ptr<Router> make_local_router() {
  return std::make_unique<LocalRouter>();
}

}  // namespace zorvane::zv_relay::routing
