#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "provider/conversation/core.hpp"
#include "provider/conversation/items.hpp"
#include "provider/conversation/turn_process.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::conversation {

/// The thread record of an adapter that runs one process per turn.
struct ProcessThread {
  std::uint64_t created_ms = 0;
  std::string session_id;  ///< UUID version 4, made with the record
};

/// The turn table's handle of a running turn: the sending side of its interrupt.
struct ProcessTurnHandle {
  InterruptSender interrupt;
};

using ProcessCore = ConversationCore<ProcessThread, ProcessTurnHandle>;

/// What a turn task knows about its turn.
struct TurnStart {
  std::string thread_id;
  std::string turn_id;
  std::string session_id;
  std::string text;                  ///< untrimmed, as the program receives it
  std::optional<std::string> model;  ///< params "model" when it is a string
};

/// Observes each output line of a turn before it is published.
using TurnLineObserver = std::function<void(std::string_view stream, const std::string& line)>;

/// Reads the output of one turn's program into the console's items; one per turn, fed the
/// lines in order, pure.
class OutputTranslator {
 public:
  virtual ~OutputTranslator() = default;
  /// The steps one output line gives; `json` is the line parsed, when it is JSON.
  virtual ItemSteps line(std::string_view stream, const Json* json) = 0;
  /// The steps that end the turn: every item still open is completed (a tool as failed).
  virtual ItemSteps finish() = 0;
  /// Why the turn failed, in the provider's own words, when its output said.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

/// A conversation adapter whose every turn is one run of a command-line program: serves the
/// thread and turn requests, registers each turn and runs it as a task of its own, on a
/// strand of its own, that publishes "turn/started", the user's prompt as the turn's first
/// item, every non-blank output line as "<provider>/stream" together with the items its
/// translator reads from it, and exactly one "turn/completed". An adapter derives from it,
/// says how a turn runs (run_turn) and how its output reads (translator) and answers
/// `respond`; it is made with std::make_shared, since each turn task keeps the adapter alive
/// until the turn has ended.
class ProcessConversation : public ProviderClient,
                            public std::enable_shared_from_this<ProcessConversation> {
 public:
  ProcessConversation(const ProcessConversation&) = delete;
  ProcessConversation& operator=(const ProcessConversation&) = delete;

  boost::asio::awaitable<Result<Json>> call(std::string method, Json params) final;
  boost::asio::awaitable<Result<void>> notify(std::string method, Json params) final;
  EventReceiver subscribe() final { return core_.subscribe(); }

 protected:
  /// `provider` names the adapter in its events and errors ("claude", "gemini"); `memory`
  /// says whether a turn knows the turns of its thread before it.
  ProcessConversation(boost::asio::any_io_executor executor, std::string provider,
                      std::size_t event_capacity, TurnTimings timings = {}, bool memory = true);

  /// The turn's work after "turn/started", on the turn's strand: prepares the command and
  /// ends with run_command, which completes the turn.
  virtual boost::asio::awaitable<void> run_turn(TurnStart turn, InterruptReceiver& interrupt) = 0;

  /// The translator of one turn's output; none publishes no items besides the prompt.
  virtual std::unique_ptr<OutputTranslator> translator(const TurnStart& turn) const {
    (void)turn;
    return nullptr;
  }

  /// Runs `command` for the turn (see run_turn_process), publishes its output lines (after
  /// `observe`, when given, has seen each) and the items the translator reads from them, ends
  /// the items still open, and completes the turn with its status; a start failure E
  /// publishes "<provider>/error" "failed to spawn <provider>: E" and completes with
  /// "spawn error: E".
  boost::asio::awaitable<void> run_command(const TurnStart& turn, TurnCommand command,
                                           InterruptReceiver& interrupt,
                                           TurnLineObserver observe = {});

  ProcessCore& core() { return core_; }

 private:
  Result<Json> start_turn(const Json& params);
  static boost::asio::awaitable<void> turn_task(std::shared_ptr<ProcessConversation> self,
                                                TurnStart turn, InterruptReceiver interrupt);

  const boost::asio::any_io_executor executor_;
  const TurnTimings timings_;
  ProcessCore core_;
};

/// A new thread record: now, with a fresh session id.
ProcessThread new_process_thread();

}  // namespace zorvane::provider::conversation
