// A Kimi worker's wire events read as items. There is no real Kimi CLI here: the events are
// those of the wire mode ("event" notifications whose params are {"type", "payload"}) as
// tests/fakes/kimi_worker/fake_kimi.js writes them.

#include "provider/kimi/items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/provider/conversation/item_steps.hpp"

namespace zorvane::provider::kimi {
namespace {

using conversation::testing::steps_json;

// One scenario: the event params in the order they are fed, and every step expected from them,
// including those finish() adds at the end.
struct Case {
  const char* name;
  std::vector<const char*> events;  ///< params of "event" notifications
  const char* steps;                ///< JSON, as steps_json writes them
};

// Appends the steps of each event in order, then the ones finish() returns, so items still open
// when the events run out appear closed in the result.
Json translate(KimiItems& items, const std::vector<const char*>& events) {
  conversation::ItemSteps all;
  for (const char* event : events) {
    conversation::ItemSteps steps = items.event(Json::parse(event));
    all.insert(all.end(), steps.begin(), steps.end());
  }
  // No event follows the text in the first case, so its agentMessage completion can only come from
  // this call.
  conversation::ItemSteps last = items.finish();
  all.insert(all.end(), last.begin(), last.end());
  return steps_json(all);
}

// In the expected steps, each id is the turn id, a colon, and either the tool-call id or a
// per-kind counter (message-1, reasoning-1). Think parts are joined and emitted as one completed
// reasoning item only once something else starts. Text parts stream as deltas and complete with
// the joined text. The Shell call first starts with an empty command because its arguments are cut
// off. The ToolCallPart completes them, so a second started step carries "ls /nope".
TEST(KimiItems, WireEventsBecomeItems) {
  // exitCode 2 can only come from the failed result's message text, and its output becomes
  // aggregatedOutput. WriteFile becomes an "add" change whose diff is the content. StrReplaceFile
  // becomes an "update" change with a unified diff. Other tools become dynamic tool calls whose
  // text output becomes inputText items. A user rejection is "declined" with the brief display
  // text as output. StepInterrupted leaves an open call "failed" with no output. Unknown types,
  // non-objects and empty objects add nothing.
  const Case cases[] = {
      {"an echo of the fake worker",
       {R"({"type":"TurnBegin","payload":{"user_input":"hi"}})",
        R"({"type":"ContentPart","payload":{"type":"text","text":"echo: hi"}})"},
       R"([{"started":{"id":"turn-1:message-1","text":"","type":"agentMessage"}},
           {"delta":["turn-1:message-1","echo: hi"]},
           {"completed":{"id":"turn-1:message-1","text":"echo: hi","type":"agentMessage"}}])"},
      {"thinking, a shell command in pieces, its failure and the answer",
       {R"({"type":"StepBegin","payload":{"n":1}})",
        R"({"type":"ContentPart","payload":{"type":"think","think":"Let me "}})",
        R"({"type":"ContentPart","payload":{"type":"think","think":"check."}})",
        R"({"type":"ToolCall","payload":{"type":"function","id":"Shell:0","function":{"name":"Shell","arguments":"{\"command\":"}}})",
        R"({"type":"ToolCallPart","payload":{"arguments_part":"\"ls /nope\"}"}})",
        R"({"type":"ToolResult","payload":{"tool_call_id":"Shell:0","return_value":{"is_error":true,"output":"ls: cannot access '/nope'","message":"Command failed with exit code: 2.","display":[]}}})",
        R"({"type":"StepBegin","payload":{"n":2}})",
        R"({"type":"ContentPart","payload":{"type":"text","text":"It is "}})",
        R"({"type":"ContentPart","payload":{"type":"text","text":"gone."}})"},
       R"([{"completed":{"content":["Let me check."],"id":"turn-1:reasoning-1","summary":[],"type":"reasoning"}},
           {"started":{"aggregatedOutput":null,"command":"","exitCode":null,"id":"turn-1:Shell:0","status":"inProgress","type":"commandExecution"}},
           {"started":{"aggregatedOutput":null,"command":"ls /nope","exitCode":null,"id":"turn-1:Shell:0","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":"ls: cannot access '/nope'","command":"ls /nope","exitCode":2,"id":"turn-1:Shell:0","status":"failed","type":"commandExecution"}},
           {"started":{"id":"turn-1:message-2","text":"","type":"agentMessage"}},
           {"delta":["turn-1:message-2","It is "]},
           {"delta":["turn-1:message-2","gone."]},
           {"completed":{"id":"turn-1:message-2","text":"It is gone.","type":"agentMessage"}}])"},
      {"file tools, another tool, and a call cut short by the end of the turn",
       {R"({"type":"ToolCall","payload":{"type":"function","id":"w","function":{"name":"WriteFile","arguments":"{\"path\":\"a.txt\",\"content\":\"x\\n\"}"}}})",
        R"({"type":"ToolResult","payload":{"tool_call_id":"w","return_value":{"is_error":false,"output":"","message":"File successfully written."}}})",
        R"({"type":"ToolCall","payload":{"type":"function","id":"e","function":{"name":"StrReplaceFile","arguments":"{\"path\":\"a.txt\",\"edit\":{\"old\":\"x\",\"new\":\"y\"}}"}}})",
        R"({"type":"ToolResult","payload":{"tool_call_id":"e","return_value":{"is_error":false,"output":"","message":"1 edit applied."}}})",
        R"({"type":"ToolCall","payload":{"type":"function","id":"g","function":{"name":"Glob","arguments":"{\"pattern\":\"*.txt\"}"}}})",
        R"({"type":"ToolResult","payload":{"tool_call_id":"g","return_value":{"is_error":false,"output":[{"type":"text","text":"a.txt"}],"message":""}}})",
        R"({"type":"ToolCall","payload":{"type":"function","id":"s","function":{"name":"Shell","arguments":"{\"command\":\"sleep 60\"}"}}})",
        R"({"type":"StepInterrupted","payload":{}})"},
       R"([{"started":{"changes":[{"diff":"x\n","kind":{"type":"add"},"path":"a.txt"}],"id":"turn-1:w","status":"inProgress","type":"fileChange"}},
           {"completed":{"changes":[{"diff":"x\n","kind":{"type":"add"},"path":"a.txt"}],"id":"turn-1:w","status":"completed","type":"fileChange"}},
           {"started":{"changes":[{"diff":"--- a/a.txt\n+++ b/a.txt\n@@\n-x\n+y\n","kind":{"type":"update"},"path":"a.txt"}],"id":"turn-1:e","status":"inProgress","type":"fileChange"}},
           {"completed":{"changes":[{"diff":"--- a/a.txt\n+++ b/a.txt\n@@\n-x\n+y\n","kind":{"type":"update"},"path":"a.txt"}],"id":"turn-1:e","status":"completed","type":"fileChange"}},
           {"started":{"arguments":{"pattern":"*.txt"},"contentItems":null,"id":"turn-1:g","status":"inProgress","success":null,"tool":"Glob","type":"dynamicToolCall"}},
           {"completed":{"arguments":{"pattern":"*.txt"},"contentItems":[{"text":"a.txt","type":"inputText"}],"id":"turn-1:g","status":"completed","success":true,"tool":"Glob","type":"dynamicToolCall"}},
           {"started":{"aggregatedOutput":null,"command":"sleep 60","exitCode":null,"id":"turn-1:s","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":null,"command":"sleep 60","exitCode":null,"id":"turn-1:s","status":"failed","type":"commandExecution"}}])"},
      {"a command the user rejected",
       {R"({"type":"ToolCall","payload":{"type":"function","id":"r","function":{"name":"Shell","arguments":"{\"command\":\"touch x\"}"}}})",
        R"({"type":"ToolResult","payload":{"tool_call_id":"r","return_value":{"is_error":true,"output":"","message":"The tool call is rejected by the user. Stop what you are doing.","display":[{"type":"brief","text":"Rejected by user"}]}}})"},
       R"([{"started":{"aggregatedOutput":null,"command":"touch x","exitCode":null,"id":"turn-1:r","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":"Rejected by user","command":"touch x","exitCode":null,"id":"turn-1:r","status":"declined","type":"commandExecution"}}])"},
      {"events that carry no item",
       {R"({"type":"Tick","payload":{"seq":1}})", R"("text")", "{}"},
       "[]"},
  };
  // A fresh translator per case, so the message-N and reasoning-N counters restart and each case's
  // ids begin at 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KimiItems items("turn-1");
    EXPECT_EQ(translate(items, c.events), Json::parse(c.steps));
  }
}

}  // namespace
}  // namespace zorvane::provider::kimi
