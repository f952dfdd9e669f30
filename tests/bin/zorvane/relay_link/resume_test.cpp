// The real zv against a fake relay that ends the connection at every step of a scripted
// exchange, with the test playing a console that speaks the session layer: hello on every
// connection, numbered requests kept until acknowledged and resent after the welcome, the
// agent's numbered messages drawn once and in order. Whatever step the link fails at, every
// request reaches the app-server once, every reply is drawn once, and every event of a turn's
// stream is drawn once and in order, also those published while the link was down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
const std::string kConsole = "c0ffee0123456789";
const std::string kConsoleEpoch = "0123456789abcdef";

/// A console of the session layer, over the fake relay's reports and commands.
class Console {
 public:
  Console(FakeRelay& relay, Spawned& zv) : relay_(relay), zv_(zv) {}

  /// Waits for the agent's next connection and says hello on it.
  bool connect() {
    const auto report = next([](const json& r) { return r.at("type") == "connected"; });
    if (!report) return false;
    conn_ = report->at("conn");
    welcomed_ = false;
    control({{"t", "hello"},
             {"c", kConsole},
             {"e", kConsoleEpoch},
             {"first", kept_.empty() ? last_ + 1 : kept_.begin()->first},
             {"have", epoch_.empty() ? json(nullptr) : json{{"e", epoch_}, {"n", drawn_}}}});
    return true;
  }

  /// Sends a numbered request (kept until acknowledged) tagged with its id, as is its
  /// "template" when it has one (the events of a flood); returns its id.
  std::uint64_t request(const std::string& method, json params) {
    const std::uint64_t id = ++next_id_;
    params["tag"] = id;
    if (params.contains("template")) params["template"]["tag"] = id;
    const std::uint64_t n = ++last_;
    kept_[n] = json{{"id", id}, {"method", method}, {"params", std::move(params)}};
    every_[n] = kept_[n];
    send_numbered(n);
    sent_.push_back(id);
    return id;
  }

  /// Handles the agent's frames until `done` holds; false after the wait without it.
  template <class Done>
  bool until(Done done) {
    const auto deadline = Clock::now() + kWait;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      auto report = relay_.wait_report([](const json&) { return true; }, left);
      if (!report) return false;
      handle(*report);
    }
    return true;
  }

  bool welcomed() const { return welcomed_; }
  bool replied(std::uint64_t id) const { return replies_.count(id) != 0; }
  /// How many events of the stream `tag` were drawn.
  std::size_t streamed(std::uint64_t tag) const {
    const auto it = streams_.find(tag);
    return it == streams_.end() ? 0 : it->second.size();
  }
  bool all_acknowledged() const { return kept_.empty(); }

  /// What has not arrived yet, for a failure's message.
  std::string missing(const std::vector<std::uint64_t>& floods, int events) const {
    std::string text = std::to_string(kept_.size()) + " requests not acknowledged, drawn up to " +
                       std::to_string(drawn_) + (welcomed_ ? "" : ", not welcomed");
    for (const std::uint64_t id : sent_) {
      if (!replied(id)) text += ", no reply to " + std::to_string(id);
    }
    for (const std::uint64_t flood : floods) {
      if (streamed(flood) < static_cast<std::size_t>(events)) {
        text += ", " + std::to_string(streamed(flood)) + " events of " + std::to_string(flood);
      }
    }
    return text;
  }

  void fault(const std::string& kind) { relay_.command({{"cmd", kind}, {"conn", conn_}}); }

  const std::vector<std::uint64_t>& sent() const { return sent_; }
  const std::map<std::uint64_t, int>& replies() const { return replies_; }
  const std::map<std::uint64_t, std::vector<int>>& streams() const { return streams_; }

 private:
  template <class Match>
  std::optional<json> next(Match match) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto report = relay_.wait_report([](const json&) { return true; }, left);
      if (!report) return std::nullopt;
      if (match(*report)) return report;
      handle(*report);
    }
  }

  void send(const json& value, const std::string& event) {
    relay_.command({{"cmd", "send"}, {"conn", conn_}, {"event", event}, {"value", value}});
  }
  void control(const json& message) { send(message, "session"); }
  void send_numbered(std::uint64_t n) {
    json value = every_.at(n);
    value["zs"] = {{"c", kConsole}, {"e", kConsoleEpoch}, {"n", n}};
    send(value, "rpc");
  }
  void resend_after(std::uint64_t n) {
    std::erase_if(kept_, [&](const auto& kept) { return kept.first <= n; });
    for (const auto& [number, value] : kept_) send_numbered(number);
  }

  void handle(const json& report) {
    if (report.at("type") != "frame" || !report.contains("opened")) return;
    // Frames of a connection that has ended were received all the same.
    const json& opened = report.at("opened");
    json value = opened.at("value");
    if (opened.at("event") == "session") {
      if (value.value("c", "") != kConsole) return;
      const std::string t = value.value("t", "");
      if (t == "welcome") {
        const std::string resume = value.at("resume");
        EXPECT_NE(resume, "gap") << "nothing may leave the window here";
        if (resume != "ok") drawn_ = value.at("next").get<std::uint64_t>() - 1;
        epoch_ = value.at("e");
        welcomed_ = true;
        resend_after(value.at("received"));
        // As a relay replaying a frame would: the newest message again, received or not.
        if (!every_.empty()) send_numbered(every_.rbegin()->first);
      } else if (t == "ack" && value.at("e") == kConsoleEpoch) {
        if (value.value("resend", false)) {
          resend_after(value.at("n"));
        } else {
          const std::uint64_t n = value.at("n");
          std::erase_if(kept_, [&](const auto& kept) { return kept.first <= n; });
        }
      }
      return;
    }
    if (!value.contains("zs")) {
      ADD_FAILURE() << "an unnumbered message after the hello: " << value.dump();
      return;
    }
    const json zs = value.at("zs");
    value.erase("zs");
    // Before the welcome the resend brings everything again; duplicates and others are dropped.
    if (!welcomed_ || zs.at("e") != epoch_) return;
    const std::uint64_t n = zs.at("n");
    if (n <= drawn_) return;
    if (n != drawn_ + 1) {
      // Missing messages: ask again, and draw nothing until the welcome.
      welcomed_ = false;
      control({{"t", "hello"},
               {"c", kConsole},
               {"e", kConsoleEpoch},
               {"first", kept_.empty() ? last_ + 1 : kept_.begin()->first},
               {"have", {{"e", epoch_}, {"n", drawn_}}}});
      return;
    }
    drawn_ = n;
    draw(opened.at("event"), value);
    control({{"t", "ack"}, {"c", kConsole}, {"e", epoch_}, {"n", drawn_}});
  }

  void draw(const std::string& event, const json& value) {
    if (event == "rpc" && value.contains("id") && value.at("id").is_number_unsigned()) {
      ++replies_[value.at("id").get<std::uint64_t>()];
      return;
    }
    if (event != "codex" || !value.contains("payload")) return;
    const json& payload = value.at("payload");
    if (payload.value("method", "") != kStreamMethod) return;
    const json& params = payload.at("params");
    streams_[params.at("tag").get<std::uint64_t>()].push_back(params.at("seq"));
  }

  FakeRelay& relay_;
  Spawned& zv_;
  int conn_ = -1;
  bool welcomed_ = false;
  std::uint64_t next_id_ = 5000;
  std::uint64_t last_ = 0;                             // the console's last number handed out
  std::map<std::uint64_t, json> kept_;                 // numbered requests not acknowledged
  std::map<std::uint64_t, json> every_;                // every numbered request
  std::string epoch_;                                  // the agent's
  std::uint64_t drawn_ = 0;                            // the agent's last message drawn
  std::vector<std::uint64_t> sent_;                    // request ids, in order
  std::map<std::uint64_t, int> replies_;               // request id -> replies drawn
  std::map<std::uint64_t, std::vector<int>> streams_;  // flood tag -> seqs drawn
};

class SessionResumeTest : public AgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionResumeTest, NothingIsLostOrRunTwiceWhateverStepTheLinkFailsAt) {
  start({.env = {{"ZORVANE_RELAY_KEEPALIVE_MS", "250"}}});
  Console console(relay_, *zv_);
  const std::string fault = GetParam();
  std::vector<std::uint64_t> floods;
  constexpr int kSteps = 5;  // the last one without a fault

  for (int fault_at = 0; fault_at <= kSteps; ++fault_at) {
    SCOPED_TRACE("fault at step " + std::to_string(fault_at));
    ASSERT_TRUE(console.connect()) << "no reconnection; standard error:\n" << zv_->err();
    if (fault_at == 0) {
      console.fault(fault);  // before the welcome
      continue;
    }
    ASSERT_TRUE(console.until([&] { return console.welcomed(); })) << zv_->err();

    const std::uint64_t held = console.request("fake/hold", {});
    if (fault_at == 1) {
      console.fault(fault);  // the request may or may not have arrived
      continue;
    }
    const std::uint64_t release = console.request("fake/release", {});
    if (fault_at == 2) {
      console.fault(fault);  // before the replies
      continue;
    }
    ASSERT_TRUE(console.until([&] { return console.replied(held) && console.replied(release); }))
        << zv_->err();

    const std::uint64_t flood = console.request(
        "fake/flood",
        {{"count", kEvents}, {"method", kStreamMethod}, {"template", json::object()}});
    floods.push_back(flood);
    ASSERT_TRUE(console.until([&] { return console.streamed(flood) >= 10; })) << zv_->err();
    if (fault_at == 3) {
      console.fault(fault);  // in the middle of the stream: the rest is published meanwhile
      continue;
    }
    const std::uint64_t list = console.request("thread/list", {});
    if (fault_at == 4) {
      console.fault(fault);
      continue;
    }
    ASSERT_TRUE(console.until([&] { return console.replied(list); })) << zv_->err();
  }

  // Everything sent is acknowledged, every request answered and every stream whole.
  const std::uint64_t release = console.request("fake/release", {});
  ASSERT_TRUE(console.until([&] {
    if (!console.all_acknowledged()) return false;
    for (const std::uint64_t id : console.sent()) {
      if (!console.replied(id)) return false;
    }
    for (const std::uint64_t flood : floods) {
      if (console.streamed(flood) < static_cast<std::size_t>(kEvents)) return false;
    }
    return true;
  })) << "not everything arrived: "
      << console.missing(floods, kEvents) << "; standard error:\n"
      << zv_->err();
  (void)release;

  for (const auto& [id, count] : console.replies()) EXPECT_EQ(count, 1) << "reply " << id;
  for (const std::uint64_t flood : floods) {
    const auto& seqs = console.streams().at(flood);
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kEvents)) << "stream " << flood;
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seqs[i], i) << "stream " << flood;
  }

  // The app-server received each request once, however often it was resent.
  const auto received = call({{"id", 1}, {"method", "fake/received"}});
  std::map<std::uint64_t, int> arrivals;
  for (const json& line : received.at("value").at("result").at("lines")) {
    const json message =
        line.is_string() ? json::parse(line.get<std::string>(), nullptr, false) : line;
    if (!message.is_object() || !message.contains("params")) continue;
    const json& params = message.at("params");
    if (params.is_object() && params.contains("tag") && params.at("tag").is_number_unsigned()) {
      ++arrivals[params.at("tag").get<std::uint64_t>()];
    }
  }
  for (const std::uint64_t id : console.sent()) {
    EXPECT_EQ(arrivals[id], 1) << "request " << id << " reached the app-server that often";
  }
  EXPECT_EQ(zv_->err().find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionResumeTest,
                         ::testing::Values("close", "drop", "stall", "half"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zorvane::test
