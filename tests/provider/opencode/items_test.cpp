// The OpenCode server's events and messages read as items. The events and messages are real
// output of the pinned opencode-ai 1.19.5 (tests/peers) run against
// tests/fakes/model_server/server.js for the prompts "Run it [bash:echo hi there; ls
// /nonexistent]" and "second question" (event envelopes, ids of events, tokens and costs left
// out).

#include "provider/opencode/items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/provider/conversation/item_steps.hpp"

namespace zorvane::provider::opencode {
namespace {

using conversation::testing::steps_json;

// Id of the first user message. history_turns uses it both as the first turn's id and as the id of
// that turn's userMessage item.
const char* const kUser1 = "msg_274d1578a001okhmTldnBBzuH5";

// The first turn's sixteen events in arrival order. They are the user message and its text part,
// then the first assistant message with step-start. The bash tool part follows as pending,
// running, running with partial metadata.output, and completed. Then come step-finish, session
// busy, the second assistant message, its empty text part, two text deltas, the final text part
// and session idle. The tests below cut this list after 7 and after 14 events.
const std::vector<const char*> kBashTurnEvents = {
    R"({"type":"message.updated","properties":{"sessionID":"ses_d8b2","info":{"id":"msg_274d1578a001okhmTldnBBzuH5","role":"user","sessionID":"ses_d8b2","time":{"created":1797256206218},"agent":"build","model":{"providerID":"mock","modelID":"mock-model"}}}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"type":"text","text":"Run it [bash:echo hi there; ls /nonexistent]","messageID":"msg_274d1578a001okhmTldnBBzuH5","sessionID":"ses_d8b2","id":"prt_274d15791001X67ubTtnEqhnPR"},"time":1797256206232}})",
    R"({"type":"message.updated","properties":{"sessionID":"ses_d8b2","info":{"id":"msg_274d15ec0001qBl7r6jHf1VfYQ","parentID":"msg_274d1578a001okhmTldnBBzuH5","role":"assistant","mode":"build","agent":"build","path":{"cwd":"/tmp/project","root":"/"},"modelID":"mock-model","providerID":"mock","time":{"created":1797256208064},"sessionID":"ses_d8b2"}}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"id":"prt_274d161d1001LzB2aeZrgld46R","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ","sessionID":"ses_d8b2","type":"step-start"},"time":1797256208849}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"id":"prt_274d161d6001amjl7aDk8z1uEt","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ","sessionID":"ses_d8b2","type":"tool","tool":"bash","callID":"call_mock_2","state":{"status":"pending","input":{},"raw":""}},"time":1797256208854}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"type":"tool","tool":"bash","callID":"call_mock_2","state":{"status":"running","input":{"command":"echo hi there; ls /nonexistent","description":"Runs the command"},"time":{"start":1797256208867}},"id":"prt_274d161d6001amjl7aDk8z1uEt","sessionID":"ses_d8b2","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ"},"time":1797256208867}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"type":"tool","tool":"bash","callID":"call_mock_2","state":{"metadata":{"output":"hi there\n"},"status":"running","input":{"command":"echo hi there; ls /nonexistent","description":"Runs the command"},"time":{"start":1797256208867}},"id":"prt_274d161d6001amjl7aDk8z1uEt","sessionID":"ses_d8b2","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ"},"time":1797256208997}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"type":"tool","tool":"bash","callID":"call_mock_2","state":{"status":"completed","input":{"command":"echo hi there; ls /nonexistent","description":"Runs the command"},"output":"hi there\nls: cannot access '/nonexistent': No such file or directory\n","metadata":{"output":"hi there\nls: cannot access '/nonexistent': No such file or directory\n","exit":2,"truncated":false},"title":"echo hi there; ls /nonexistent","time":{"start":1797256208867,"end":1797256209040}},"id":"prt_274d161d6001amjl7aDk8z1uEt","sessionID":"ses_d8b2","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ"},"time":1797256209040}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"id":"prt_274d1629e001hshDDO7yiF8rnT","reason":"tool-calls","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ","sessionID":"ses_d8b2","type":"step-finish"},"time":1797256209054}})",
    R"({"type":"session.status","properties":{"sessionID":"ses_d8b2","status":{"type":"busy"}}})",
    R"({"type":"message.updated","properties":{"sessionID":"ses_d8b2","info":{"id":"msg_274d162bc001vDSaUSJQfOnKTQ","parentID":"msg_274d1578a001okhmTldnBBzuH5","role":"assistant","mode":"build","agent":"build","path":{"cwd":"/tmp/project","root":"/"},"modelID":"mock-model","providerID":"mock","time":{"created":1797256209084},"sessionID":"ses_d8b2"}}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"id":"prt_274d16308001SU9yLtWNMaxy0D","messageID":"msg_274d162bc001vDSaUSJQfOnKTQ","sessionID":"ses_d8b2","type":"text","text":"","time":{"start":1797256209161}},"time":1797256209161}})",
    R"({"type":"message.part.delta","properties":{"sessionID":"ses_d8b2","messageID":"msg_274d162bc001vDSaUSJQfOnKTQ","partID":"prt_274d16308001SU9yLtWNMaxy0D","field":"text","delta":"tool "}})",
    R"({"type":"message.part.delta","properties":{"sessionID":"ses_d8b2","messageID":"msg_274d162bc001vDSaUSJQfOnKTQ","partID":"prt_274d16308001SU9yLtWNMaxy0D","field":"text","delta":"said: hi"}})",
    R"({"type":"message.part.updated","properties":{"sessionID":"ses_d8b2","part":{"id":"prt_274d16308001SU9yLtWNMaxy0D","messageID":"msg_274d162bc001vDSaUSJQfOnKTQ","sessionID":"ses_d8b2","type":"text","text":"tool said: hi","time":{"start":1797256209161,"end":1797256209176}},"time":1797256209176}})",
    R"({"type":"session.idle","properties":{"sessionID":"ses_d8b2"}})",
};

// The commandExecution item the bash tool part should become. The id is the tool part's id,
// command comes from state.input.command, aggregatedOutput from state.output, and exitCode 2 from
// state.metadata.exit. cwd equals the assistant message's path.cwd.
const char* const kCommand =
    R"({"aggregatedOutput":"hi there\nls: cannot access '/nonexistent': No such file or directory\n","command":"echo hi there; ls /nonexistent","cwd":"/tmp/project","exitCode":2,"id":"prt_274d161d6001amjl7aDk8z1uEt","status":"completed","type":"commandExecution"})";

/// GET "/session/<id>/message" after both turns.
const char* const kMessages = R"([
  {"info":{"id":"msg_274d1578a001okhmTldnBBzuH5","sessionID":"ses_d8b2","role":"user","time":{"created":1797256206218},"agent":"build"},
   "parts":[{"id":"prt_274d15791001X67ubTtnEqhnPR","sessionID":"ses_d8b2","messageID":"msg_274d1578a001okhmTldnBBzuH5","type":"text","text":"Run it [bash:echo hi there; ls /nonexistent]"}]},
  {"info":{"id":"msg_274d15ec0001qBl7r6jHf1VfYQ","sessionID":"ses_d8b2","role":"assistant","time":{"created":1797256208064,"completed":1797256209072},"parentID":"msg_274d1578a001okhmTldnBBzuH5","path":{"cwd":"/tmp/project","root":"/"},"finish":"tool-calls"},
   "parts":[{"id":"prt_274d161d1001LzB2aeZrgld46R","sessionID":"ses_d8b2","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ","type":"step-start"},
            {"id":"prt_274d161d6001amjl7aDk8z1uEt","sessionID":"ses_d8b2","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ","type":"tool","callID":"call_mock_2","tool":"bash","state":{"status":"completed","input":{"command":"echo hi there; ls /nonexistent","description":"Runs the command"},"output":"hi there\nls: cannot access '/nonexistent': No such file or directory\n","title":"echo hi there; ls /nonexistent","metadata":{"output":"hi there\nls: cannot access '/nonexistent': No such file or directory\n","exit":2,"truncated":false},"time":{"start":1797256208867,"end":1797256209040}}},
            {"id":"prt_274d1629e001hshDDO7yiF8rnT","sessionID":"ses_d8b2","messageID":"msg_274d15ec0001qBl7r6jHf1VfYQ","type":"step-finish","reason":"tool-calls"}]},
  {"info":{"id":"msg_274d162bc001vDSaUSJQfOnKTQ","sessionID":"ses_d8b2","role":"assistant","time":{"created":1797256209084,"completed":1797256209189},"parentID":"msg_274d1578a001okhmTldnBBzuH5","path":{"cwd":"/tmp/project","root":"/"},"finish":"stop"},
   "parts":[{"id":"prt_274d16306001QdISKXxPD9coDo","sessionID":"ses_d8b2","messageID":"msg_274d162bc001vDSaUSJQfOnKTQ","type":"step-start"},
            {"id":"prt_274d16308001SU9yLtWNMaxy0D","sessionID":"ses_d8b2","messageID":"msg_274d162bc001vDSaUSJQfOnKTQ","type":"text","text":"tool said: hi","time":{"start":1797256209161,"end":1797256209176}}]},
  {"info":{"id":"msg_274d164650012pUrhJVGs7gJoV","sessionID":"ses_d8b2","role":"user","time":{"created":1797256209509},"agent":"build"},
   "parts":[{"id":"prt_274d16465002CTidmoZgP0K16L","sessionID":"ses_d8b2","messageID":"msg_274d164650012pUrhJVGs7gJoV","type":"text","text":"second question"}]},
  {"info":{"id":"msg_274d164740012Eqmwzz4FuDnYM","sessionID":"ses_d8b2","role":"assistant","time":{"created":1797256209525,"completed":1797256209573},"parentID":"msg_274d164650012pUrhJVGs7gJoV","path":{"cwd":"/tmp/project","root":"/"},"finish":"stop"},
   "parts":[{"id":"prt_274d16498001qJhge4KniTnzNF","sessionID":"ses_d8b2","messageID":"msg_274d164740012Eqmwzz4FuDnYM","type":"text","text":"Hello from the mock model.","time":{"start":1797256209560,"end":1797256209565}}]}
])";

// Passes every event to items.event in order and appends the steps each returns. The result keeps
// arrival order, so it can be compared to an ordered expected array.
conversation::ItemSteps feed(OpenCodeItems& items, const std::vector<const char*>& events) {
  conversation::ItemSteps all;
  for (const char* event : events) {
    conversation::ItemSteps steps = items.event(Json::parse(event));
    all.insert(all.end(), steps.begin(), steps.end());
  }
  return all;
}

// Most events yield no step. The user message, its text part, step-start, step-finish,
// session.status and session.idle produce nothing. The pending tool part, which has an empty
// input, also produces nothing.
TEST(OpenCodeItems, ServerEventsOfATurnBecomeItems) {
  OpenCodeItems items("turn-1");
  const Json seen = steps_json(feed(items, kBashTurnEvents));
  const Json running = Json::parse(kCommand);
  // The command's started form is the completed item with status inProgress and null output and
  // exit code. Only the first running update yields it; the second running update adds partial
  // output but no step.
  Json started = running;
  started["status"] = "inProgress";
  started["aggregatedOutput"] = nullptr;
  started["exitCode"] = nullptr;
  // Six steps in all. The empty text part opens an agentMessage with text "". Each delta arrives
  // as an [id, text] pair, and the final part update completes the message with its whole text.
  const Json expected = Json::array(
      {{{"started", started}},
       {{"completed", running}},
       {{"started",
         {{"id", "prt_274d16308001SU9yLtWNMaxy0D"}, {"text", ""}, {"type", "agentMessage"}}}},
       {{"delta", {"prt_274d16308001SU9yLtWNMaxy0D", "tool "}}},
       {{"delta", {"prt_274d16308001SU9yLtWNMaxy0D", "said: hi"}}},
       {{"completed",
         {{"id", "prt_274d16308001SU9yLtWNMaxy0D"},
          {"text", "tool said: hi"},
          {"type", "agentMessage"}}}}});
  EXPECT_EQ(seen, expected);
  // Every item was completed by the events, so finishing with the full message list must add
  // nothing.
  EXPECT_EQ(steps_json(items.finish(Json::parse(kMessages))), Json::array())
      << "what was completed live is not completed again";
}

TEST(OpenCodeItems, TheEndOfATurnCompletesWhatTheEventsLeftOpen) {
  // The stream fell behind: the events stop while the command runs and the answer streams.
  OpenCodeItems items("turn-1");
  // Seven events end with the tool still running, and before the second assistant message exists.
  // The command is open and the agent message was never started.
  const std::vector<const char*> early(kBashTurnEvents.begin(), kBashTurnEvents.begin() + 7);
  (void)feed(items, early);
  // finish completes the open command and the never-started agent message, both from the message
  // list. The list also holds a second user message and its reply, whose parentID is that second
  // user message. Those must not appear here.
  const Json ended = steps_json(items.finish(Json::parse(kMessages)));
  EXPECT_EQ(ended, Json::array({{{"completed", Json::parse(kCommand)}},
                                {{"completed",
                                  {{"id", "prt_274d16308001SU9yLtWNMaxy0D"},
                                   {"text", "tool said: hi"},
                                   {"type", "agentMessage"}}}}}))
      << "only the turn's own messages, not the next turn's";

  // Without the messages, open items end as they stand.
  OpenCodeItems cut("turn-2");
  // Fourteen events stop after the second delta, so the text part was started and fed "tool " and
  // "said: hi" but never completed. The command had already completed at the eighth event.
  const std::vector<const char*> partial(kBashTurnEvents.begin(), kBashTurnEvents.begin() + 14);
  (void)feed(cut, partial);
  // With an empty message list, the only open item is the text, and it completes with the deltas
  // joined: "tool " + "said: hi" = "tool said: hi".
  const Json left = steps_json(cut.finish(Json::array()));
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["completed"]["text"], "tool said: hi");
}

// Five messages with two user messages make two turns. The turn id is the user message's id, and
// its items are the userMessage, then one item per tool or text part of the replies. The
// step-start and step-finish parts give no item.
TEST(OpenCodeItems, SessionMessagesBecomeTurns) {
  const Json turns = history_turns(Json::parse(kMessages));
  ASSERT_EQ(turns.size(), 2u) << turns.dump();
  EXPECT_EQ(
      turns[0],
      Json({{"id", kUser1},
            {"status", "completed"},
            {"error", nullptr},
            {"items",
             {{{"type", "userMessage"},
               {"id", kUser1},
               {"content",
                {{{"type", "text"}, {"text", "Run it [bash:echo hi there; ls /nonexistent]"}}}}},
              Json::parse(kCommand),
              {{"id", "prt_274d16308001SU9yLtWNMaxy0D"},
               {"text", "tool said: hi"},
               {"type", "agentMessage"}}}}}));
  // The second turn holds its userMessage and the one agentMessage from its single reply.
  EXPECT_EQ(turns[1]["items"].size(), 2u);
  EXPECT_EQ(turns[1]["items"][1]["text"], "Hello from the mock model.");

  // Index 4 is the second turn's assistant message. An APIError there is reduced to data.message
  // as the turn's error.
  Json failed = Json::parse(kMessages);
  failed[4]["info"]["error"] = Json::parse(
      R"({"name":"APIError","data":{"message":"mock model failure","statusCode":400}})");
  EXPECT_EQ(history_turns(failed)[1]["error"], Json({{"message", "mock model failure"}}));
  // An error named MessageAbortedError marks the turn interrupted instead.
  failed[4]["info"]["error"] = Json::parse(R"({"name":"MessageAbortedError","data":{}})");
  EXPECT_EQ(history_turns(failed)[1]["status"], "interrupted");
  // An assistant message without time.completed leaves its turn inProgress.
  Json running = Json::parse(kMessages);
  running[4]["info"]["time"].erase("completed");
  EXPECT_EQ(history_turns(running)[1]["status"], "inProgress");
}

}  // namespace
}  // namespace zorvane::provider::opencode
