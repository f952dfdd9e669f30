#include "provider/event.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <mutex>
#include <utility>

#include "runtime/json_value.hpp"

namespace zorvane::provider {
namespace {

namespace bj = boost::json;

/// Calls `visit(key, value)` for each member of `value` when it is an object.
template <class Visit>
void for_each_member(const Json* value, Visit&& visit) {
  if (value == nullptr || !value->is_object()) return;
  for (const auto& [key, member] : value->get_ref<const Json::object_t&>()) visit(key, &member);
}

template <class Visit>
void for_each_member(const bj::value* value, Visit&& visit) {
  const bj::object* object = value == nullptr ? nullptr : value->if_object();
  if (object == nullptr) return;
  for (const bj::key_value_pair& member : *object) visit(member.key(), &member.value());
}

std::optional<std::string_view> string_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> string_of(const bj::value* value) {
  const bj::string* text = value == nullptr ? nullptr : value->if_string();
  if (text == nullptr) return std::nullopt;
  return std::string_view(text->data(), text->size());
}

/// The members of one object that the facts are made of, found in one pass over it.
template <class Value>
struct Members {
  const Value* kind = nullptr;
  const Value* payload = nullptr;
  const Value* params = nullptr;
  const Value* result = nullptr;
  const Value* method = nullptr;
  const Value* thread_id = nullptr;
  const Value* turn_id = nullptr;
  const Value* item_id = nullptr;
  const Value* delta = nullptr;

  explicit Members(const Value* object) {
    for_each_member(object, [this](std::string_view key, const Value* value) {
      if (key == "kind") {
        kind = value;
      } else if (key == "payload") {
        payload = value;
      } else if (key == "params") {
        params = value;
      } else if (key == "result") {
        result = value;
      } else if (key == "method") {
        method = value;
      } else if (key == "threadId") {
        thread_id = value;
      } else if (key == "turnId") {
        turn_id = value;
      } else if (key == "itemId") {
        item_id = value;
      } else if (key == "delta") {
        delta = value;
      }
    });
  }
};

/// The facts of `event`, the same rules for both kinds of value.
template <class Value>
EventFacts read_facts(const Value& event) {
  EventFacts facts;
  const Members<Value> top(&event);
  const Members<Value> payload(top.payload);
  const Members<Value> params(payload.params);
  const Members<Value> result(payload.result);
  facts.kind = string_of(top.kind).value_or(std::string_view());
  facts.method = string_of(payload.method);
  for (const Members<Value>* scope : {&top, &payload, &params, &result}) {
    if (!facts.thread_id) facts.thread_id = string_of(scope->thread_id);
    if (!facts.turn_id) facts.turn_id = string_of(scope->turn_id);
  }
  facts.params_thread_id = string_of(params.thread_id);
  facts.params_turn_id = string_of(params.turn_id);
  facts.params_item_id = string_of(params.item_id);
  facts.params_delta = string_of(params.delta);
  return facts;
}

/// Inline room for the arena of an event read from outside: enough for the values of most
/// provider lines, so that such an event is one allocation besides its text.
constexpr std::size_t kArenaInline = 4096;

}  // namespace

struct Event::State {
  virtual ~State() = default;

  /// The value of an event read from outside (in the arena of an ArenaState); null otherwise.
  const bj::value* value = nullptr;
  // The nlohmann value: set when made from one, else made once on first use from `value`.
  mutable std::once_flag json_once;
  mutable Json json;

  // The text, written on the first call of text().
  mutable std::once_flag text_once;
  mutable std::optional<std::string> text;
  EventFacts facts;

  bool append_text(std::string& out) const {
    return value != nullptr ? bool(runtime::append_json(out, *value))
                            : bool(runtime::append_json(out, json));
  }
};

namespace {

/// An event read from outside, with the arena its value lives in.
struct ArenaState final : Event::State {
  ArenaState() : arena(inline_room, sizeof inline_room), stored(bj::storage_ptr(&arena)) {}

  alignas(std::max_align_t) unsigned char inline_room[kArenaInline];
  bj::monotonic_resource arena;
  bj::value stored;
};

}  // namespace

EventFacts facts_of(const Json& event) {
  return read_facts(event);
}

Event Event::from_json(Json event) {
  auto state = std::make_shared<State>();
  state->json = std::move(event);
  state->facts = read_facts(state->json);
  return Event(std::move(state));
}

const Json& Event::json() const {
  static const Json kNull;
  if (!state_) return kNull;
  if (state_->value != nullptr) {
    std::call_once(state_->json_once,
                   [s = state_.get()] { s->json = runtime::to_json(*s->value); });
  }
  return state_->json;
}

const std::string* Event::text() const {
  if (!state_) return nullptr;
  std::call_once(state_->text_once, [s = state_.get()] {
    std::string text;
    if (s->append_text(text)) s->text = std::move(text);
  });
  return state_->text ? &*state_->text : nullptr;
}

bool Event::append_text(std::string& out) const {
  return state_ && state_->append_text(out);
}

const EventFacts& Event::facts() const {
  static const EventFacts kNone;
  return state_ ? state_->facts : kNone;
}

EventArena::EventArena() : state_(std::make_shared<ArenaState>()) {}
EventArena::~EventArena() = default;

bj::storage_ptr EventArena::storage() const {
  return bj::storage_ptr(&static_cast<ArenaState&>(*state_).arena);
}

Event EventArena::finish(bj::value event) {
  auto& state = static_cast<ArenaState&>(*state_);
  state.stored = std::move(event);
  state.value = &state.stored;
  state.facts = read_facts(state.stored);
  return Event(std::move(state_));
}

}  // namespace zorvane::provider
