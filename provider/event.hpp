#pragma once

// A provider event: published once, shared read-only by every receiver. Besides the event's
// JSON value it carries the few facts that routing, push notifications and the console printer
// read, made once when the event is made; its compact text (keys in ascending byte order) is
// written by whoever needs it, where it is used. An event made by an adapter holds its nlohmann
// value from the start; an event read from a provider's output is kept as a Boost.JSON value in
// an arena of its own and becomes an nlohmann value only when someone asks for it, so the
// events that are only passed on never build one.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace zorvane::provider {

using runtime::Json;

/// What the relay session reads of an event; views into the event, valid as long as it is.
struct EventFacts {
  std::string_view kind;                   ///< "kind" when it is a string, else empty
  std::optional<std::string_view> method;  ///< payload "method" when it is a string
  /// The first string "threadId" of the event, its payload, the payload's "params" or its
  /// "result", looked for in that order; "turnId" likewise.
  std::optional<std::string_view> thread_id;
  std::optional<std::string_view> turn_id;
  /// Strings of the payload's "params": "threadId", "turnId", "itemId" and "delta".
  std::optional<std::string_view> params_thread_id;
  std::optional<std::string_view> params_turn_id;
  std::optional<std::string_view> params_item_id;
  std::optional<std::string_view> params_delta;
};

/// The facts of an event value (see EventFacts), as views into `event`.
EventFacts facts_of(const Json& event);

class Event {
 public:
  /// No event.
  Event() = default;

  /// An event holding `event`; its text is written now.
  static Event from_json(Json event);

  explicit operator bool() const { return state_ != nullptr; }

  /// The event as an nlohmann value; made on first use for an event read from outside. Safe
  /// from any number of threads at once.
  const Json& json() const;
  const Json& operator*() const { return json(); }
  const Json* operator->() const { return &json(); }

  /// The compact text of the event with keys in ascending byte order; nullptr when it cannot
  /// be written (a text in it is not UTF-8). Written on first use and kept; safe from any
  /// number of threads at once.
  const std::string* text() const;

  /// Appends the event's text (as text() has it) to `out` without keeping it: for a receiver
  /// that uses the text once, right away. False when it cannot be written; `out` is then left
  /// partly written.
  bool append_text(std::string& out) const;

  const EventFacts& facts() const;

  struct State;

 private:
  friend class EventArena;
  explicit Event(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

/// Makes an event from a Boost.JSON value without an nlohmann value: allocate the value from
/// storage() (a parse into it, then any wrapping), then hand it to finish().
class EventArena {
 public:
  EventArena();
  ~EventArena();
  EventArena(const EventArena&) = delete;
  EventArena& operator=(const EventArena&) = delete;

  /// The memory the event's value must be allocated from; it lives as long as the event.
  boost::json::storage_ptr storage() const;

  /// The event holding `event`, which must come from storage(); use the arena once.
  Event finish(boost::json::value event);

 private:
  std::shared_ptr<Event::State> state_;
};

}  // namespace zorvane::provider
