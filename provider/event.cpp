#include "provider/event.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <mutex>
#include <utility>

#include "runtime/json_value.hpp"

namespace zorvane::provider {
namespace {

namespace bj = boost::json;

const Json* member(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

std::optional<std::string_view> string_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

const bj::value* member(const bj::value* value, std::string_view key) {
  const bj::object* object = value == nullptr ? nullptr : value->if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

std::optional<std::string_view> string_of(const bj::value* value) {
  const bj::string* text = value == nullptr ? nullptr : value->if_string();
  if (text == nullptr) return std::nullopt;
  return std::string_view(text->data(), text->size());
}

/// The facts of `event`, the same rules for both kinds of value.
template <class Value>
EventFacts read_facts(const Value& event) {
  EventFacts facts;
  facts.kind = string_of(member(&event, "kind")).value_or(std::string_view());
  const Value* payload = member(&event, "payload");
  const Value* params = member(payload, "params");
  const Value* result = member(payload, "result");
  facts.method = string_of(member(payload, "method"));
  for (const Value* scope : {&event, payload, params, result}) {
    if (!facts.thread_id) facts.thread_id = string_of(member(scope, "threadId"));
    if (!facts.turn_id) facts.turn_id = string_of(member(scope, "turnId"));
  }
  facts.params_thread_id = string_of(member(params, "threadId"));
  facts.params_turn_id = string_of(member(params, "turnId"));
  facts.params_item_id = string_of(member(params, "itemId"));
  facts.params_delta = string_of(member(params, "delta"));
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

  std::optional<std::string> text;
  EventFacts facts;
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
  std::string text;
  if (runtime::append_json(text, state->json)) state->text = std::move(text);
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
  return state_ && state_->text ? &*state_->text : nullptr;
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

Event EventArena::finish(bj::value event, std::size_t text_size) {
  auto& state = static_cast<ArenaState&>(*state_);
  state.stored = std::move(event);
  state.value = &state.stored;
  std::string text;
  text.reserve(text_size);
  if (runtime::append_json(text, state.stored)) state.text = std::move(text);
  state.facts = read_facts(state.stored);
  return Event(std::move(state_));
}

}  // namespace zorvane::provider
