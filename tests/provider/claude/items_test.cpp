// Claude Code's stream-json lines read as items. The lines are real output of the pinned
// claude-code 2.1.346 (tests/peers) run against tests/fakes/model_server/anthropic_server.js,
// with the fields the translator does not read (usage, uuids, timestamps) left out.

#include "provider/claude/items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/provider/conversation/item_steps.hpp"

namespace zorvane::provider::claude {
namespace {

using conversation::testing::translate_lines;

// The init line's cwd "/tmp/ws" is the cwd that commandExecution items carry. The last case has no
// init line, and its command item has no "cwd" key.
const std::string kInit =
    R"({"type":"system","subtype":"init","cwd":"/tmp/ws","session_id":"074d3e00-3eb5-4164-a307-ee344111a7e2","tools":["Task","Bash","Edit","Read","Write"],"model":"claude-opus-5-5","permissionMode":"default"})";

// The builder yields one assistant line holding a single tool_use block. Every line it builds
// shares the same message id and session id.
std::string tool_use(const std::string& id, const std::string& name, const std::string& input) {
  // `input` is spliced in without quoting, so it must itself be JSON object text, such as
  // R"({"command":"echo ok"})".
  return R"({"type":"assistant","message":{"id":"msg_mock_1","type":"message","role":"assistant","model":"claude-opus-5-5","content":[{"type":"tool_use","id":")" +
         id + R"(","name":")" + name + R"(","input":)" + input +
         R"(}],"stop_reason":null,"stop_sequence":null},"parent_tool_use_id":null,"session_id":"074d3e00-3eb5-4164-a307-ee344111a7e2"})";
}

struct Case {
  const char* name;
  std::vector<std::string> lines;
  // The steps are compared after Json::parse, so their spacing and key order in this text do not
  // matter.
  const char* steps;  ///< JSON, as steps_json writes them
};

// Item ids are "turn-1:" plus the tool_use id; text and reasoning items get "turn-1:1". A Bash
// error result starting "Exit code 2\n" gives exitCode 2 and status failed, with that first line
// removed from aggregatedOutput. A permission_denied line turns the command into declined with a
// null exitCode. Write yields an "add" change whose diff is the whole content. Edit starts with a
// diff built from old_string and new_string under a bare "@@", then completes with claude's
// structuredPatch and a "-1,1 +1,1" header. Other tools become dynamicToolCall items, with success
// taken from is_error.
TEST(ClaudeItems, RealLinesBecomeItems) {
  const Case cases[] = {
      {"a failing command, then the answer",
       {kInit,
        tool_use(
            "toolu_mock_1", "Bash",
            R"({"command":"echo hi there; ls /nonexistent","description":"Run the requested command"})"),
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"Exit code 2\nhi there\nls: cannot access '/nonexistent': No such file or directory","is_error":true,"tool_use_id":"toolu_mock_1"}]},"parent_tool_use_id":null,"session_id":"074d3e00-3eb5-4164-a307-ee344111a7e2","tool_use_result":"Error: Exit code 2\nhi there\nls: cannot access '/nonexistent': No such file or directory","tool_result_meta":[{"id":"toolu_mock_1","permission_decision":{"decision":"accept","source":"config","reason_type":"rule"}}]})",
        R"({"type":"assistant","message":{"id":"msg_mock_2","type":"message","role":"assistant","model":"claude-opus-5-5","content":[{"type":"text","text":"Tool finished: **done**"}],"stop_reason":null},"parent_tool_use_id":null,"session_id":"074d3e00-3eb5-4164-a307-ee344111a7e2"})",
        R"({"type":"result","subtype":"success","is_error":false,"num_turns":2,"result":"Tool finished: **done**","stop_reason":"end_turn","session_id":"074d3e00-3eb5-4164-a307-ee344111a7e2"})"},
       R"([{"started":{"aggregatedOutput":null,"command":"echo hi there; ls /nonexistent","cwd":"/tmp/ws","exitCode":null,"id":"turn-1:toolu_mock_1","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":"hi there\nls: cannot access '/nonexistent': No such file or directory","command":"echo hi there; ls /nonexistent","cwd":"/tmp/ws","exitCode":2,"id":"turn-1:toolu_mock_1","status":"failed","type":"commandExecution"}},
           {"completed":{"id":"turn-1:1","text":"Tool finished: **done**","type":"agentMessage"}}])"},
      {"a command that succeeds",
       {kInit, tool_use("toolu_mock_1", "Bash", R"({"command":"echo ok"})"),
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_mock_1","type":"tool_result","content":"ok","is_error":false}]},"parent_tool_use_id":null,"tool_use_result":{"stdout":"ok","stderr":"","interrupted":false,"isImage":false,"noOutputExpected":false},"tool_result_meta":[{"id":"toolu_mock_1","permission_decision":{"decision":"accept","source":"config","reason_type":"rule"}}]})"},
       R"([{"started":{"aggregatedOutput":null,"command":"echo ok","cwd":"/tmp/ws","exitCode":null,"id":"turn-1:toolu_mock_1","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":"ok","command":"echo ok","cwd":"/tmp/ws","exitCode":0,"id":"turn-1:toolu_mock_1","status":"completed","type":"commandExecution"}}])"},
      {"a command claude refused to run",
       {kInit, tool_use("toolu_mock_1", "Bash", R"({"command":"touch x"})"),
        R"({"type":"system","subtype":"permission_denied","tool_name":"Bash","tool_use_id":"toolu_mock_1","message":"touch in '/tmp/ws/x' needs approval.","session_id":"cc2232ae-403e-4f75-8f1e-7b745295b494"})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"touch in '/tmp/ws/x' needs approval.","is_error":true,"tool_use_id":"toolu_mock_1"}]},"parent_tool_use_id":null,"tool_use_result":"Error: touch in '/tmp/ws/x' needs approval."})"},
       R"([{"started":{"aggregatedOutput":null,"command":"touch x","cwd":"/tmp/ws","exitCode":null,"id":"turn-1:toolu_mock_1","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":"touch in '/tmp/ws/x' needs approval.","command":"touch x","cwd":"/tmp/ws","exitCode":null,"id":"turn-1:toolu_mock_1","status":"declined","type":"commandExecution"}}])"},
      {"a new file",
       {tool_use("toolu_mock_1", "Write", R"({"file_path":"new.txt","content":"hello\nworld\n"})"), R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_mock_1","type":"tool_result","content":"File created successfully at: new.txt"}]},"parent_tool_use_id":null,"tool_use_result":{"type":"create","filePath":"new.txt","content":"hello\nworld\n","structuredPatch":[],"originalFile":null,"userModified":false}})"},
       R"([{"started":{"changes":[{"diff":"hello\nworld\n","kind":{"type":"add"},"path":"new.txt"}],"id":"turn-1:toolu_mock_1","status":"inProgress","type":"fileChange"}},
           {"completed":{"changes":[{"diff":"hello\nworld\n","kind":{"type":"add"},"path":"new.txt"}],"id":"turn-1:toolu_mock_1","status":"completed","type":"fileChange"}}])"},
      {"an edit with claude's diff",
       {tool_use("toolu_mock_3", "Edit",
                 R"({"file_path":"notes.txt","old_string":"original","new_string":"changed"})"),
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_mock_3","type":"tool_result","content":"The file notes.txt has been updated successfully."}]},"parent_tool_use_id":null,"tool_use_result":{"filePath":"notes.txt","oldString":"original","newString":"changed","originalFile":"original line\n","structuredPatch":[{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-original line","+changed line"]}],"userModified":false,"replaceAll":false}})"},
       R"([{"started":{"changes":[{"diff":"--- a/notes.txt\n+++ b/notes.txt\n@@\n-original\n+changed\n","kind":{"type":"update"},"path":"notes.txt"}],"id":"turn-1:toolu_mock_3","status":"inProgress","type":"fileChange"}},
           {"completed":{"changes":[{"diff":"--- a/notes.txt\n+++ b/notes.txt\n@@ -1,1 +1,1 @@\n-original line\n+changed line\n","kind":{"type":"update"},"path":"notes.txt"}],"id":"turn-1:toolu_mock_3","status":"completed","type":"fileChange"}}])"},
      {"a read, and a tool that is not there",
       {tool_use("toolu_mock_1", "Read", R"({"file_path":"notes.txt"})"),
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_mock_1","type":"tool_result","content":"1\toriginal line\n2\t"}]},"parent_tool_use_id":null,"tool_use_result":{"type":"text","file":{"filePath":"notes.txt","content":"original line\n","numLines":2,"startLine":1,"totalLines":2}}})",
        tool_use("toolu_mock_5", "Grep", R"({"pattern":"changed","output_mode":"content"})"),
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"<tool_use_error>Error: No such tool available: Grep.</tool_use_error>","is_error":true,"tool_use_id":"toolu_mock_5"}]},"parent_tool_use_id":null,"tool_use_result":"Error: No such tool available: Grep.","tool_result_meta":[{"id":"toolu_mock_5","call_ended":"target_unavailable"}]})"},
       R"([{"started":{"arguments":{"file_path":"notes.txt"},"contentItems":null,"id":"turn-1:toolu_mock_1","status":"inProgress","success":null,"tool":"Read","type":"dynamicToolCall"}},
           {"completed":{"arguments":{"file_path":"notes.txt"},"contentItems":[{"text":"1\toriginal line\n2\t","type":"inputText"}],"id":"turn-1:toolu_mock_1","status":"completed","success":true,"tool":"Read","type":"dynamicToolCall"}},
           {"started":{"arguments":{"output_mode":"content","pattern":"changed"},"contentItems":null,"id":"turn-1:toolu_mock_5","status":"inProgress","success":null,"tool":"Grep","type":"dynamicToolCall"}},
           {"completed":{"arguments":{"output_mode":"content","pattern":"changed"},"contentItems":[{"text":"<tool_use_error>Error: No such tool available: Grep.</tool_use_error>","type":"inputText"}],"id":"turn-1:toolu_mock_5","status":"failed","success":false,"tool":"Grep","type":"dynamicToolCall"}}])"},
      {"a tool still running when the turn ends, thinking, a subagent's line, stderr",
       {R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"thinking","thinking":"Let me look.","signature":"x"}]},"parent_tool_use_id":null})",
        R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"inside the subagent"}]},"parent_tool_use_id":"toolu_task"})",
        tool_use("toolu_mock_1", "Bash", R"({"command":"sleep 60"})"), "not json"},
       R"([{"completed":{"content":["Let me look."],"id":"turn-1:1","summary":[],"type":"reasoning"}},
           {"started":{"aggregatedOutput":null,"command":"sleep 60","exitCode":null,"id":"turn-1:toolu_mock_1","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":null,"command":"sleep 60","exitCode":null,"id":"turn-1:toolu_mock_1","status":"failed","type":"commandExecution"}}])"},
  };
  // In the last case, the thinking block becomes one completed reasoning item. The subagent's line
  // and "not json" produce no step. The unfinished Bash call completes as failed with a null
  // output once the lines run out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh translator, so item counters and tools still in flight never carry
    // over between cases.
    ClaudeItems items("turn-1");
    // The "result" line of the first case adds no step; only the items listed in the case appear.
    EXPECT_EQ(translate_lines(items, c.lines), Json::parse(c.steps));
    // No case here sets a failure, including the first case's result line with is_error false.
    EXPECT_EQ(items.failure(), std::nullopt);
  }
}

TEST(ClaudeItems, AnErrorResultIsTheTurnsFailureAndStderrIsNoItem) {
  ClaudeItems items("turn-1");
  // The line is parsed once and then offered twice: first as stderr, then as stdout.
  auto error = runtime::parse_json(
      R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 400 refused by the mock","session_id":"s"})");
  ASSERT_TRUE(error.ok());
  // A parsed line on stderr yields no items.
  EXPECT_TRUE(items.line("stderr", &*error).empty());
  // A line on stderr does not set the failure either, even though it is an error result.
  EXPECT_EQ(items.failure(), std::nullopt);
  // The same line on stdout still yields no items.
  EXPECT_TRUE(items.line("stdout", &*error).empty());
  // On stdout, the error result's "result" text becomes the turn's failure, whatever its "subtype"
  // says.
  EXPECT_EQ(items.failure(), "API Error: 400 refused by the mock");
}

}  // namespace
}  // namespace zorvane::provider::claude
