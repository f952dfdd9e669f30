// The Gemini CLI's stream-json lines read as items. The lines are real output of the pinned
// gemini-cli 0.61.0 (tests/peers) run with --yolo against
// tests/fakes/model_server/gemini_server.js (timestamps left out).

#include "provider/gemini/items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/provider/conversation/item_steps.hpp"

namespace zorvane::provider::gemini {
namespace {

using conversation::testing::translate_lines;

// An init line, which yields no step of its own in the first case.
const std::string kInit =
    R"({"type":"init","session_id":"e584c7d8-c2bf-4848-a2d5-ee6f2fbc995f","model":"gemini-2.5-flash"})";
// A success result line, after which failure() stays empty.
const std::string kSuccess =
    R"({"type":"result","status":"success","stats":{"total_tokens":39,"input_tokens":20,"output_tokens":19,"cached":0,"input":20,"duration_ms":1560,"tool_calls":1}})";

// Builds one streamed answer piece. The text is spliced in unescaped, so it must not contain
// quotes or backslashes.
std::string piece(const std::string& text) {
  return R"({"type":"message","role":"assistant","content":")" + text + R"(","delta":true})";
}

struct Case {
  const char* name;
  std::vector<std::string> lines;
  const char* steps;  ///< JSON, as steps_json writes them
};

// Item ids are the turn id, a colon, and either the tool_id or message-N for answer text. A shell
// tool becomes a commandExecution whose aggregatedOutput is the result output and whose exitCode
// stays null. write_file becomes a fileChange of kind add with the content as its diff. replace
// becomes a fileChange of kind update with a diff built from old_string and new_string. read_file
// becomes a dynamicToolCall.
TEST(GeminiItems, RealLinesBecomeItems) {
  // Init and user lines yield no steps. Answer pieces open one agentMessage, add a delta each, and
  // close it with the joined text; a tool_use closes the open message before the tool starts. A
  // failed tool gives success false, and its content is error.message rather than output. The last
  // case stops with the command still open, and it ends as failed with dir_path shown as cwd.
  const Case cases[] = {
      {"a shell command, then the answer in pieces",
       {kInit,
        R"({"type":"message","role":"user","content":"[bash:echo hi there; ls /nonexistent]"})",
        R"({"type":"tool_use","tool_name":"run_shell_command","tool_id":"run_shell_command__run_shell_command_1797255510842_0","parameters":{"command":"echo hi there; ls /nonexistent","description":"Runs the command"}})",
        R"({"type":"tool_result","tool_id":"run_shell_command__run_shell_command_1797255510842_0","status":"success","output":"hi there\nls: cannot access '/nonexistent': No such file or directory"})",
        piece("tool "), piece("said: "), piece("hi"), kSuccess},
       R"([{"started":{"aggregatedOutput":null,"command":"echo hi there; ls /nonexistent","exitCode":null,"id":"turn-1:run_shell_command__run_shell_command_1797255510842_0","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":"hi there\nls: cannot access '/nonexistent': No such file or directory","command":"echo hi there; ls /nonexistent","exitCode":null,"id":"turn-1:run_shell_command__run_shell_command_1797255510842_0","status":"completed","type":"commandExecution"}},
           {"started":{"id":"turn-1:message-1","text":"","type":"agentMessage"}},
           {"delta":["turn-1:message-1","tool "]},
           {"delta":["turn-1:message-1","said: "]},
           {"delta":["turn-1:message-1","hi"]},
           {"completed":{"id":"turn-1:message-1","text":"tool said: hi","type":"agentMessage"}}])"},
      {"a new file and an edit",
       {R"({"type":"tool_use","tool_name":"write_file","tool_id":"write_file__write_file_1797255531492_0","parameters":{"file_path":"new.txt","content":"hello\n"}})",
        R"({"type":"tool_result","tool_id":"write_file__write_file_1797255531492_0","status":"success"})",
        R"({"type":"tool_use","tool_name":"replace","tool_id":"replace__replace_1797255549108_0","parameters":{"file_path":"notes.txt","old_string":"original","new_string":"changed","instruction":"change it"}})",
        R"({"type":"tool_result","tool_id":"replace__replace_1797255549108_0","status":"success"})"},
       R"([{"started":{"changes":[{"diff":"hello\n","kind":{"type":"add"},"path":"new.txt"}],"id":"turn-1:write_file__write_file_1797255531492_0","status":"inProgress","type":"fileChange"}},
           {"completed":{"changes":[{"diff":"hello\n","kind":{"type":"add"},"path":"new.txt"}],"id":"turn-1:write_file__write_file_1797255531492_0","status":"completed","type":"fileChange"}},
           {"started":{"changes":[{"diff":"--- a/notes.txt\n+++ b/notes.txt\n@@\n-original\n+changed\n","kind":{"type":"update"},"path":"notes.txt"}],"id":"turn-1:replace__replace_1797255549108_0","status":"inProgress","type":"fileChange"}},
           {"completed":{"changes":[{"diff":"--- a/notes.txt\n+++ b/notes.txt\n@@\n-original\n+changed\n","kind":{"type":"update"},"path":"notes.txt"}],"id":"turn-1:replace__replace_1797255549108_0","status":"completed","type":"fileChange"}}])"},
      {"a read whose answer interrupts nothing, and a failed tool",
       {piece("Reading"),
        R"({"type":"tool_use","tool_name":"read_file","tool_id":"read_file__read_file_1797255569276_0","parameters":{"file_path":"notes.txt"}})",
        R"({"type":"tool_result","tool_id":"read_file__read_file_1797255569276_0","status":"success","output":""})",
        R"({"type":"tool_use","tool_name":"read_file","tool_id":"read_file_2","parameters":{"file_path":"gone.txt"}})",
        R"({"type":"tool_result","tool_id":"read_file_2","status":"error","output":"File not found.","error":{"type":"file_not_found","message":"File not found: gone.txt"}})"},
       R"([{"started":{"id":"turn-1:message-1","text":"","type":"agentMessage"}},
           {"delta":["turn-1:message-1","Reading"]},
           {"completed":{"id":"turn-1:message-1","text":"Reading","type":"agentMessage"}},
           {"started":{"arguments":{"file_path":"notes.txt"},"contentItems":null,"id":"turn-1:read_file__read_file_1797255569276_0","status":"inProgress","success":null,"tool":"read_file","type":"dynamicToolCall"}},
           {"completed":{"arguments":{"file_path":"notes.txt"},"contentItems":[{"text":"","type":"inputText"}],"id":"turn-1:read_file__read_file_1797255569276_0","status":"completed","success":true,"tool":"read_file","type":"dynamicToolCall"}},
           {"started":{"arguments":{"file_path":"gone.txt"},"contentItems":null,"id":"turn-1:read_file_2","status":"inProgress","success":null,"tool":"read_file","type":"dynamicToolCall"}},
           {"completed":{"arguments":{"file_path":"gone.txt"},"contentItems":[{"text":"File not found: gone.txt","type":"inputText"}],"id":"turn-1:read_file_2","status":"failed","success":false,"tool":"read_file","type":"dynamicToolCall"}}])"},
      {"an interrupted turn ends its open items",
       {piece("Let me "),
        R"({"type":"tool_use","tool_name":"run_shell_command","tool_id":"s1","parameters":{"command":"sleep 60","dir_path":"/tmp/ws"}})"},
       R"([{"started":{"id":"turn-1:message-1","text":"","type":"agentMessage"}},
           {"delta":["turn-1:message-1","Let me "]},
           {"completed":{"id":"turn-1:message-1","text":"Let me ","type":"agentMessage"}},
           {"started":{"aggregatedOutput":null,"command":"sleep 60","cwd":"/tmp/ws","exitCode":null,"id":"turn-1:s1","status":"inProgress","type":"commandExecution"}},
           {"completed":{"aggregatedOutput":null,"command":"sleep 60","cwd":"/tmp/ws","exitCode":null,"id":"turn-1:s1","status":"failed","type":"commandExecution"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh GeminiItems, so message numbering starts again at message-1.
    GeminiItems items("turn-1");
    // translate_lines returns the steps of all the lines as one Json array, which is compared with
    // the parsed expectation.
    EXPECT_EQ(translate_lines(items, c.lines), Json::parse(c.steps));
    // No case sets a failure, not even the one that ends with its command open.
    EXPECT_EQ(items.failure(), std::nullopt);
  }
}

TEST(GeminiItems, AnErrorResultIsTheTurnsFailure) {
  GeminiItems items("turn-1");
  const Json steps = translate_lines(
      items,
      {piece("partial"),
       R"({"type":"result","status":"error","error":{"type":"FatalError","message":"[API Error: refused by the mock]"},"stats":{}})"});
  // The error result adds no step: the three steps are the start, the delta and the completion of
  // the partial message, and the error's message becomes failure().
  EXPECT_EQ(steps.size(), 3u) << steps.dump();
  EXPECT_EQ(items.failure(), "[API Error: refused by the mock]");
}

}  // namespace
}  // namespace zorvane::provider::gemini
