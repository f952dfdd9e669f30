#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "provider/conversation/input.hpp"
#include "provider/conversation/items.hpp"
#include "provider/conversation/thread_table.hpp"
#include "provider/conversation/transcript.hpp"
#include "provider/conversation/turn_table.hpp"
#include "provider/conversation/vocabulary.hpp"
#include "provider/event_builders.hpp"
#include "provider/ids.hpp"

namespace zorvane::provider::conversation {

/// The event capacity of a conversation adapter: `requested`, raised to 16 when smaller.
constexpr std::size_t conversation_capacity(std::size_t requested) {
  return std::max(requested, kMinConversationCapacity);
}

/// A "turn/start" request that passed the shared checks.
struct TurnRequest {
  std::string thread_id;
  std::string text;                  // untrimmed, as the provider receives it
  std::optional<std::string> model;  // params "model" when it is a string
};

/// What the conversation adapters share: the provider name, the event channel, the thread
/// and turn tables, the turn counter, the transcript of every thread, and the shared steps of
/// every request. The adapter
/// owns one core (by shared pointer, so that its turn tasks can hold it too) and adds its
/// own parts: how a thread record is made, how a turn runs and how it is interrupted.
///
/// Every member is safe to use from any thread: the tables carry their own locks, which are
/// held for one short step and never across a suspension; the sender and counter are
/// thread-safe by themselves.
template <ThreadRecord ThreadState, class TurnHandle>
class ConversationCore {
 public:
  /// `provider` is the adapter's name ("claude", ...); the capacity is raised to 16. `memory`
  /// says whether a turn knows the turns of its thread before it.
  ConversationCore(std::string provider, std::size_t event_capacity, bool memory = true)
      : provider_(std::move(provider)),
        memory_(memory),
        events_(runtime::make_broadcast<Event>(conversation_capacity(event_capacity))) {}

  ConversationCore(const ConversationCore&) = delete;
  ConversationCore& operator=(const ConversationCore&) = delete;

  const std::string& provider() const { return provider_; }
  const EventSender& events() const { return events_; }
  EventReceiver subscribe() const { return events_.subscribe(); }
  ThreadTable<ThreadState>& threads() { return threads_; }
  const ThreadTable<ThreadState>& threads() const { return threads_; }
  TurnTable<TurnHandle>& turns() { return turns_; }
  const TurnTable<TurnHandle>& turns() const { return turns_; }
  Transcript& transcript() { return transcript_; }
  const Transcript& transcript() const { return transcript_; }
  bool memory() const { return memory_; }

  /// Publishes an event; Error("channel closed") when nobody listens, which callers drop.
  Result<void> emit(Json event) const { return publish(events_, std::move(event)); }

  /// Publishes a notification "method" with "threadId", "turnId" and, when given, "status".
  Result<void> emit_turn_event(std::string_view method, std::string_view thread_id,
                               std::string_view turn_id,
                               std::optional<std::string_view> status = std::nullopt) const {
    return emit(turn_event(provider_, method, thread_id, turn_id, status));
  }

  /// Publishes "<provider>/error" with `message`.
  Result<void> emit_error_event(std::string_view thread_id, std::string_view turn_id,
                                std::string_view message) const {
    return emit(error_event(provider_, thread_id, turn_id, message));
  }

  /// Publishes "<provider>/stream" with the given fields.
  Result<void> emit_stream_event(std::string_view thread_id, std::string_view turn_id,
                                 StreamFields fields) const {
    return emit(stream_event(provider_, thread_id, turn_id, std::move(fields)));
  }

  /// "unsupported method for <provider>: <method>".
  Error unsupported(std::string_view method) const { return unsupported_method(provider_, method); }

  /// "thread/list" from the local table; a thread's first prompt serves as its title and
  /// preview, its id as the title of a thread without turns.
  Json thread_list() const {
    Json threads = Json::array();
    for (const auto& [thread_id, record] : threads_.snapshot()) {
      const std::optional<std::string> title = transcript_.title(thread_id);
      threads.push_back(
          thread_list_entry(thread_id, title.value_or(thread_id), session_of(thread_id, record),
                            static_cast<std::uint64_t>(record.created_ms), title.value_or("")));
    }
    return Json{{"threads", std::move(threads)}};
  }

  /// The record of `thread_id`, made by `make()` when the thread is new.
  template <class Make>
  ThreadState ensure_thread(const std::string& thread_id, Make&& make) {
    return threads_.ensure(thread_id, std::forward<Make>(make));
  }

  /// "thread/read" for records made locally by `make()`.
  template <class Make>
  Result<Json> thread_read(const Json& params, Make&& make) {
    auto thread_id = require_thread_id(params);
    if (!thread_id) return std::move(thread_id).error();
    const ThreadState record = ensure_thread(*thread_id, std::forward<Make>(make));
    return thread_read_answer(*thread_id, session_of(*thread_id, record),
                              transcript_.turns(*thread_id), memory_);
  }

  /// "thread/resume" for records made locally by `make()`.
  template <class Make>
  Result<Json> thread_resume(const Json& params, Make&& make) {
    auto thread_id = require_thread_id(params);
    if (!thread_id) return std::move(thread_id).error();
    const ThreadState record = ensure_thread(*thread_id, std::forward<Make>(make));
    return thread_resume_answer(*thread_id, session_of(*thread_id, record),
                                transcript_.turns(*thread_id), memory_);
  }

  /// The checks of "turn/start" in their order: "threadId", "input", its text, and no
  /// running turn on the thread. Nothing is registered.
  Result<TurnRequest> check_turn_start(const Json& params) const {
    auto thread_id = require_thread_id(params);
    if (!thread_id) return std::move(thread_id).error();
    auto text = turn_input_text(params);
    if (!text) return std::move(text).error();
    if (auto running = turns_.active_turn(*thread_id)) {
      return turn_already_running(*thread_id, *running);
    }
    return TurnRequest{std::move(*thread_id), std::move(*text),
                       runtime::string_param(params, "model")};
  }

  /// A new turn id, never handed out before by this core.
  std::string next_turn_id() { return turn_ids_.next(); }

  /// Makes a new turn id and registers it with `handle` as the running turn of
  /// `thread_id`; fails, registering nothing, when another turn took the thread meanwhile.
  Result<std::string> register_turn(const std::string& thread_id, TurnHandle handle) {
    std::string turn_id = next_turn_id();
    if (auto registered = turns_.register_turn(thread_id, turn_id, std::move(handle));
        !registered) {
      return std::move(registered).error();
    }
    return turn_id;
  }

  /// "turn/interrupt": finds the turn and, when it is registered, calls `signal(handle)`
  /// under the turn table's lock (it must not wait).
  template <class Signal>
  Result<Json> interrupt(const Json& params, Signal&& signal) {
    auto turn_id = turns_.interrupt_target(params);
    if (!turn_id) return std::move(turn_id).error();
    const bool running = turns_.with_turn(*turn_id, std::forward<Signal>(signal));
    return interrupt_answer(running, *turn_id);
  }

  /// Records turn `turn_id` of `thread_id` in the transcript, running, with `prompt` as its
  /// first item.
  void record_turn(const std::string& thread_id, const std::string& turn_id,
                   std::string_view prompt) {
    transcript_.begin_turn(thread_id, turn_id, prompt);
  }

  /// Publishes the user's prompt as the turn's first item, started and completed at once, as
  /// the app-server does (the console transcript prints a prompt when it starts).
  void emit_user_message(const std::string& thread_id, const std::string& turn_id,
                         std::string prompt) {
    Json item = user_message_item(turn_id + "-user", std::move(prompt));
    emit_items(thread_id, turn_id, {ItemStep::started(item), ItemStep::completed(std::move(item))});
  }

  /// Publishes the notifications of `steps` in order and records every completed item in the
  /// transcript.
  void emit_items(const std::string& thread_id, const std::string& turn_id,
                  const ItemSteps& steps) {
    for (const ItemStep& step : steps) {
      if (step.kind == ItemStep::Kind::Completed) {
        transcript_.add_item(thread_id, turn_id, step.item);
      }
      (void)emit(item_event(thread_id, turn_id, step));
    }
  }

  /// Records how the turn ended and publishes "turn/completed" with the provider's `status`
  /// and "turn" {"id", "status", "error"} in the console's words (`detail`, the provider's own
  /// account of a failure, when it gave one). For adapters that end turns without the turn
  /// table.
  void publish_turn_completed(const std::string& thread_id, const std::string& turn_id,
                              std::string_view status,
                              const std::optional<std::string>& detail = std::nullopt) {
    const TurnOutcome outcome = turn_outcome(status, detail);
    transcript_.end_turn(thread_id, turn_id, outcome);
    Json event = turn_event(provider_, "turn/completed", thread_id, turn_id, status);
    event["payload"]["params"]["turn"] = turn_object(turn_id, outcome);
    (void)emit(std::move(event));
  }

  /// Ends a turn: frees the thread, then publishes "turn/completed" (publish_turn_completed),
  /// so that whoever has seen the event can start the thread's next turn. Only the call that
  /// removes the turn from the table publishes; false for every other (the turn had ended
  /// already).
  bool complete_turn(const std::string& thread_id, const std::string& turn_id,
                     std::string_view status,
                     const std::optional<std::string>& detail = std::nullopt) {
    if (!turns_.finish(thread_id, turn_id)) return false;
    publish_turn_completed(thread_id, turn_id, status, detail);
    return true;
  }

 private:
  Json item_event(std::string_view thread_id, std::string_view turn_id,
                  const ItemStep& step) const {
    Json notification = item_notification(thread_id, turn_id, step);
    return notify_event(provider_, notification["method"].get<std::string>(),
                        std::move(notification["params"]));
  }

  const std::string provider_;
  const bool memory_;
  const EventSender events_;
  ThreadTable<ThreadState> threads_;
  TurnTable<TurnHandle> turns_;
  TurnIds turn_ids_;
  Transcript transcript_;
};

}  // namespace zorvane::provider::conversation
