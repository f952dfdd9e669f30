// The real zv against a fake relay that ends the connection at every step of a scripted
// exchange in turn: after connecting, after a request, after its reply, half-way through a
// turn's event stream, after a second request, and not at all. One agent run walks through
// every step; each fault is followed by a reconnection on which the exchange starts again.
// The connection ends with a close frame, a dropped TCP connection, a relay that stops
// reading, or a frame that stops half-way.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 300;
const std::string kStreamMethod = "item/agentMessage/delta";

/// Every report of the fake relay, read in arrival order and kept for the final checks.
class Transcript {
 public:
  explicit Transcript(FakeRelay& relay) : relay_(relay) {}

  /// The first report, already read or still to come, from `from` on that `match` accepts.
  std::optional<json> find(std::size_t from, const std::function<bool(const json&)>& match) {
    for (std::size_t i = from; i < reports_.size(); ++i) {
      if (match(reports_[i])) return reports_[i];
    }
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto report = relay_.wait_report([](const json&) { return true; }, left);
      if (!report) return std::nullopt;
      reports_.push_back(*report);
      if (match(*report)) return report;
    }
  }

  std::size_t size() const { return reports_.size(); }
  const std::vector<json>& reports() const { return reports_; }

 private:
  FakeRelay& relay_;
  std::vector<json> reports_;
};

bool is_frame_on(const json& r, int conn) {
  return r.at("type") == "frame" && r.at("conn") == conn && r.contains("opened");
}

bool is_reply(const json& r, int conn, std::uint64_t id) {
  return is_frame_on(r, conn) && r.at("opened").at("event") == "rpc" &&
         r.at("opened").at("value").value("id", json()) == id;
}

/// The stream event's params when `r` is one forwarded on `conn`.
std::optional<json> stream_params(const json& r) {
  if (r.at("type") != "frame" || !r.contains("opened")) return std::nullopt;
  const json& value = r.at("opened").at("value");
  if (r.at("opened").at("event") != "codex" || !value.contains("payload")) return std::nullopt;
  const json& payload = value.at("payload");
  if (payload.value("method", json()) != kStreamMethod) return std::nullopt;
  return payload.at("params");
}

class RelayFailureTest : public AgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RelayFailureTest, TheAgentRecoversFromAFailureAtEveryStep) {
  // A relay that stops reading is noticed after two keep-alive periods of silence.
  start({.env = {{"ZORVANE_RELAY_KEEPALIVE_MS", "250"}}});
  Transcript transcript(relay_);
  std::uint64_t next_id = 1000;
  std::set<std::uint64_t> unanswerable;  // requests whose connection ended before their reply
  constexpr int kSteps = 5;

  for (int fault_at = 0; fault_at <= kSteps; ++fault_at) {
    SCOPED_TRACE("fault at step " + std::to_string(fault_at));
    const std::size_t start = transcript.size();
    const auto connected =
        transcript.find(start, [](const json& r) { return r.at("type") == "connected"; });
    ASSERT_TRUE(connected) << "no reconnection; the agent's standard error:\n" << zv_->err();
    const int conn = connected->at("conn");
    const auto fault = [&] { relay_.command({{"cmd", GetParam()}, {"conn", conn}}); };
    const auto await_reply = [&](std::uint64_t id) {
      ASSERT_TRUE(transcript.find(start, [&](const json& r) { return is_reply(r, conn, id); }))
          << "no reply " << id << " on connection " << conn << "; standard error:\n"
          << zv_->err();
    };
    const auto send_on = [&](const json& request) {
      relay_.command({{"cmd", "send"}, {"conn", conn}, {"value", request}});
    };
    if (fault_at == 0) {
      fault();
      continue;
    }

    // A request the app-server holds until it is released.
    const std::uint64_t held = ++next_id;
    send_on({{"id", held}, {"method", "fake/hold"}, {"params", {{"n", held}}}});
    if (fault_at == 1) {
      unanswerable.insert(held);
      // The request reached the app-server before the connection ends.
      const std::uint64_t probe = ++next_id;
      send_on({{"id", probe}, {"method", "thread/list"}});
      await_reply(probe);
      fault();
      continue;
    }
    const std::uint64_t release = ++next_id;
    send_on({{"id", release}, {"method", "fake/release"}});
    await_reply(held);
    await_reply(release);
    if (fault_at == 2) {
      fault();
      continue;
    }

    // A turn's event stream: every event names the connection it was published during.
    const std::uint64_t flood = ++next_id;
    send_on({{"id", flood},
             {"method", "fake/flood"},
             {"params",
              {{"count", kEvents},
               {"method", kStreamMethod},
               {"template", {{"threadId", "fi-thread"}, {"conn", conn}}}}}});
    const int wait_for_seq = fault_at == 3 ? 10 : kEvents - 1;
    ASSERT_TRUE(transcript.find(start,
                                [&](const json& r) {
                                  const auto params = stream_params(r);
                                  return params && r.at("conn") == conn &&
                                         params->at("conn") == conn &&
                                         params->at("seq") == wait_for_seq;
                                }))
        << "the event stream did not arrive; standard error:\n"
        << zv_->err();
    if (fault_at == 3) {
      fault();
      continue;
    }
    await_reply(flood);

    const std::uint64_t second = ++next_id;
    send_on({{"id", second}, {"method", "thread/list"}});
    await_reply(second);
    if (fault_at == 4) fault();
  }

  // No reply went out twice, and none to a request whose connection had ended.
  std::map<std::uint64_t, int> replies;
  for (const json& r : transcript.reports()) {
    if (r.at("type") != "frame" || !r.contains("opened") || r.at("opened").at("event") != "rpc")
      continue;
    const json id = r.at("opened").at("value").value("id", json());
    if (id.is_number_unsigned()) ++replies[id.get<std::uint64_t>()];
  }
  for (const auto& [id, count] : replies) EXPECT_EQ(count, 1) << "reply " << id;
  for (std::uint64_t id : unanswerable) EXPECT_EQ(replies.count(id), 0u) << "reply " << id;

  // Each event arrived at most once, in order, and only on the connection it was published
  // during; the stream of the last connection arrived whole.
  std::map<int, std::vector<int>> seqs;
  for (const json& r : transcript.reports()) {
    const auto params = stream_params(r);
    if (!params) continue;
    const int conn = r.at("conn");
    EXPECT_EQ(params->at("conn"), conn) << "an event published during another connection";
    seqs[conn].push_back(params->at("seq"));
  }
  ASSERT_FALSE(seqs.empty());
  for (const auto& [conn, list] : seqs) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      ASSERT_LT(list[i - 1], list[i]) << "connection " << conn << " at " << i;
    }
  }
  EXPECT_EQ(seqs.rbegin()->second.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(zv_->err().find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayFailureTest,
                         ::testing::Values("close", "drop", "stall", "half"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zorvane::test
