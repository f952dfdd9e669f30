// The real zv passes on what the remote side sends to the provider in the order it was sent:
// answers with results and with errors, notifications and requests, each in an envelope of its
// own, sent as fast as the relay can write them. Lines of different lengths keep the app-server's
// input pipe busy, so that messages queue up behind one another inside the agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;

/// The first "seq" member anywhere in `value`, depth first.
std::optional<int> find_seq(const json& value) {
  if (value.is_object()) {
    if (auto it = value.find("seq"); it != value.end() && it->is_number_integer()) {
      return it->get<int>();
    }
  }
  if (value.is_structured()) {
    for (const auto& member : value) {
      if (auto seq = find_seq(member)) return seq;
    }
  }
  return std::nullopt;
}

/// Message `seq` of the sequence: in turn an answer with a result, a notification, an answer
/// with an error and a request, with padding of varying length.
json message(int seq) {
  const std::string pad(static_cast<std::size_t>(seq % 7) * 6000, 'p');
  switch (seq % 4) {
    case 0:
      return {{"id", 5000 + seq}, {"result", {{"decision", "accept"}, {"seq", seq}, {"pad", pad}}}};
    case 1:
      return {{"method", "turn/steer"}, {"params", {{"seq", seq}, {"pad", pad}}}};
    case 2:
      return {{"id", 5000 + seq},
              {"error", {{"code", -32000}, {"message", "declined"}, {"seq", seq}, {"pad", pad}}}};
    default:
      return {
          {"id", 5000 + seq}, {"method", "order/probe"}, {"params", {{"seq", seq}, {"pad", pad}}}};
  }
}

TEST_F(AgentTest, MessagesForTheProviderReachItInTheOrderTheyWereSent) {
  start();
  connected();
  constexpr int kRounds = 15;
  constexpr int kPerRound = 40;
  std::uint64_t query = 1;
  std::size_t seen = 0;  // lines of the app-server's input read so far
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int first = round * kPerRound;
    for (int seq = first; seq < first + kPerRound; ++seq) send(message(seq));
    std::vector<int> order;
    const bool all = wait_until([&] {
      const json lines =
          call({{"id", ++query}, {"method", "fake/received"}, {"params", {{"from", seen}}}})
              .at("value")
              .at("result")
              .at("lines");
      seen += lines.size();
      for (const auto& line : lines) {
        if (auto seq = find_seq(json::parse(line.get<std::string>()))) order.push_back(*seq);
      }
      return order.size() >= static_cast<std::size_t>(kPerRound);
    });
    ASSERT_TRUE(all) << "only " << order.size() << " of " << kPerRound << " arrived";
    std::vector<int> sent(kPerRound);
    for (int i = 0; i < kPerRound; ++i) sent[i] = first + i;
    ASSERT_EQ(order, sent);
    // Every request was answered.
    for (int seq = first + 3; seq < first + kPerRound; seq += 4) {
      EXPECT_EQ(find_seq(reply(5000 + seq).at("value").at("result")), seq);
    }
  }
}

}  // namespace
}  // namespace zorvane::test
