#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zorvane::zv_relay::routing {

/// One WebSocket message, shared by every connection it is sent to, never copied per
/// recipient.
using Frame = std::shared_ptr<const std::string>;

/// A destination of frames. Each is one publish/subscribe channel: an implementation shared
/// by several relay nodes maps it to a channel name (channel()) on its message bus.
struct Route {
  enum class Kind {
    /// The one connection of an agent: what its attached consoles send.
    Agent,
    /// Every console attached to an agent: its "machine" and "session" envelopes.
    AgentConsoles,
    /// Every console of a user: the agents' "user" envelopes and the relay's messages.
    UserConsoles,
  };
  Kind kind = Kind::UserConsoles;
  std::int64_t user_id = 0;
  /// Empty for UserConsoles.
  std::string agent_id;

  static Route agent(std::int64_t user_id, std::string agent_id) {
    return {Kind::Agent, user_id, std::move(agent_id)};
  }
  static Route agent_consoles(std::int64_t user_id, std::string agent_id) {
    return {Kind::AgentConsoles, user_id, std::move(agent_id)};
  }
  static Route user_consoles(std::int64_t user_id) { return {Kind::UserConsoles, user_id, {}}; }

  bool operator==(const Route&) const = default;
  /// A stable name of the route, usable as a channel name: "agent:<user>:<agent id>",
  /// "consoles:<user>:<agent id>" or "user:<user>".
  std::string channel() const;
};

/// A connection as the router sees it. Both members may be called from any thread and must
/// not wait: they only queue work for the connection's own strand.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  /// Queues `frame` for sending; false when the connection is closing (for example because
  /// its queue is full, in which case this call started closing it).
  virtual bool deliver(const Frame& frame) = 0;
  /// A newer subscriber took this one's exclusive route: the connection ends.
  virtual void replaced() = 0;
};

/// Presence and routing of frames between the relay's connections. The in-process table
/// (make_local_router) serves one relay node. Several nodes behind one address would share
/// routes through a message bus: subscribe on the first local subscriber of a route,
/// publish to the route's channel, deliver what arrives to the local subscribers, and keep
/// Agent routes exclusive across nodes by publishing a replacement notice.
class Router {
 public:
  virtual ~Router() = default;
  /// Adds `subscriber` to `route`. An Agent route has at most one subscriber: a previous one is
  /// told replaced() and removed.
  virtual void subscribe(const Route& route, std::shared_ptr<Subscriber> subscriber) = 0;
  /// Removes `subscriber` from `route`; false when it was not subscribed (any more).
  virtual bool unsubscribe(const Route& route, const Subscriber& subscriber) = 0;
  /// Hands `frame` to every subscriber of `route`; how many took it.
  virtual std::size_t publish(const Route& route, const Frame& frame) = 0;
  /// Whether `route` has a subscriber: for an Agent route, whether the agent is online.
  virtual bool has_subscriber(const Route& route) const = 0;
};

/// The router of a single relay node: a table in memory.
std::unique_ptr<Router> make_local_router();

}  // namespace zorvane::zv_relay::routing
