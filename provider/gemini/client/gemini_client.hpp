#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>

#include "provider/conversation/process_client.hpp"
#include "provider/gemini/gemini.hpp"

namespace zorvane::provider::gemini {

/// The Gemini CLI adapter: every turn is one run of gemini with the prompt on its standard
/// input; the CLI gets no session, so each turn starts a fresh conversation (its threads say
/// "memory": false).
class GeminiClient final : public conversation::ProcessConversation {
 public:
  GeminiClient(boost::asio::any_io_executor executor, GeminiSettings settings);

  /// Permission prompts are not bridged: the answer is only published as "gemini/respond".
  boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override;

 private:
  boost::asio::awaitable<void> run_turn(conversation::TurnStart turn,
                                        conversation::InterruptReceiver& interrupt) override;
  std::unique_ptr<conversation::OutputTranslator> translator(
      const conversation::TurnStart& turn) const override;

  const GeminiSettings settings_;
};

}  // namespace zorvane::provider::gemini
