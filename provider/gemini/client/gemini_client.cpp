/*
 * Adapts the Gemini CLI to ProcessConversation through two private overrides. run_turn describes
 * one turn's command: the binary, the arguments for the turn's model, and the prompt, which goes
 * on standard input with a cap of kMaxPromptBytes. translator gives that turn's output reader.
 * respond does not reach gemini; it only publishes the answer.
 */
#include "provider/gemini/client/gemini_client.hpp"

#include <utility>

#include "provider/gemini/client/arguments.hpp"
#include "provider/gemini/items.hpp"

namespace zorvane::provider::gemini {
namespace asio = boost::asio;

GeminiClient::GeminiClient(asio::any_io_executor executor, GeminiSettings settings)
    : ProcessConversation(std::move(executor), std::string(kProvider), settings.capacity, {},
                          false),
      settings_(std::move(settings)) {}

// The result of emit is ignored, so respond never reports an error.
asio::awaitable<Result<void>> GeminiClient::respond(std::uint64_t id, Json result) {
  (void)core().emit(
      notify_event(kProvider, "gemini/respond", Json{{"id", id}, {"result", std::move(result)}}));
  co_return Result<void>{};
}

std::unique_ptr<conversation::OutputTranslator> GeminiClient::translator(
    const conversation::TurnStart& turn) const {
  // Each turn gets a fresh GeminiItems, so message numbers and open tools never carry over from
  // one turn to the next.
  return std::make_unique<GeminiItems>(turn.turn_id);
}

asio::awaitable<void> GeminiClient::run_turn(conversation::TurnStart turn,
                                             conversation::InterruptReceiver& interrupt) {
  conversation::TurnCommand command{settings_.bin, gemini_arguments(settings_, turn.model), {}};
  command.prompt = turn.text;
  // A prompt longer than 8 MiB is not handed to gemini whole; this limit matches what the CLI
  // reads.
  command.prompt_limit = kMaxPromptBytes;
  co_await run_command(turn, std::move(command), interrupt);
}

}  // namespace zorvane::provider::gemini
