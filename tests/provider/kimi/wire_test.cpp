/*
 * Pins down, by table-driven cases, how the Kimi wire layer reads and writes JSON-RPC lines. It
 * covers turning ids into text, sorting incoming messages into events, requests, replies or
 * ignored ones, and pulling stream fields, requests and prompt replies out of them. It checks that
 * the agent's outgoing messages become compact lines with sorted keys. It also checks how remote
 * approval decisions map to the worker's answer words, the worker's command line, and the texts
 * for start failures and exits. Each table is walked in order, and the input is streamed into the
 * assertion so a failing row names itself.
 */
#include "provider/kimi/wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvane::provider::kimi {
namespace {

// Shorthand so each table row can stay written as JSON text.
Json parse(std::string_view text) {
  return Json::parse(text);
}

// Only strings and numbers yield text. A number keeps its written form, so 1.5 stays "1.5" and
// 18446744073709551615 comes back whole, and the empty string is still a string id that yields ""
// rather than nothing. Null, booleans, arrays and objects give nullopt.
TEST(KimiWire, IdsKeepTheirTextOrNumberAndNothingElseCounts) {
  const struct {
    const char* id;
    std::optional<std::string> text;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"7", "7"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"null", {}},
      {"true", {}},
      {"[7]", {}},
      {R"({"a":1})", {}},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_id_to_string(parse(c.id)), c.text) << c.id;
}

// The shape decides. A method of "event" or "request" wins even with no jsonrpc or id, and any
// other string method is a Notification even when an id is present. An id without a string method
// is a Reply, even when method is a number. A null id, a missing id, or a message that is not an
// object is Ignored.
TEST(KimiWire, MessagesAreClassifiedByTheirShape) {
  const struct {
    const char* message;
    WireKind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"event","params":{"type":"StepBegin"}})", WireKind::Event},
      {R"({"method":"event"})", WireKind::Event},
      {R"({"jsonrpc":"2.0","method":"request","id":"r1","params":{}})", WireKind::Request},
      {R"({"method":"request"})", WireKind::Request},
      {R"({"method":"status/update","id":4})", WireKind::Notification},
      {R"({"jsonrpc":"2.0","id":"p1","result":{}})", WireKind::Reply},
      {R"({"id":9})", WireKind::Reply},
      {R"({"id":9,"method":5})", WireKind::Reply},
      {R"({"id":null,"result":{}})", WireKind::Ignored},
      {R"({"result":{}})", WireKind::Ignored},
      {R"([{"method":"event"}])", WireKind::Ignored},
      {R"("event")", WireKind::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_wire(parse(c.message)), c.kind) << c.message;
}

// Every notification goes out on the "event" stream with the raw line passed through untouched,
// spaces included. For the "event" method, the event name is params.type only when that is a
// non-empty string, and json is params itself, null when absent. For any other method, the event
// name is the method and json is the whole message.
TEST(KimiWire, EventsAndOtherNotificationsBecomeStreamFields) {
  const struct {
    const char* message;
    std::optional<std::string> event;
    const char* json;
  } cases[] = {
      {R"({"method":"event","params":{"type":"ContentPart","payload":{"text":"hi"}}})",
       "ContentPart", R"({"payload":{"text":"hi"},"type":"ContentPart"})"},
      {R"({"method":"event","params":{"type":""}})", std::nullopt, R"({"type":""})"},
      {R"({"method":"event","params":{"type":3}})", std::nullopt, R"({"type":3})"},
      {R"({"method":"event"})", std::nullopt, "null"},
      {R"({"method":"event","params":"text"})", std::nullopt, R"("text")"},
      {R"({"method":"status","params":{"type":"x"}})", "status",
       R"({"method":"status","params":{"type":"x"}})"},
  };
  for (const auto& c : cases) {
    StreamFields fields = notification_fields(parse(c.message), " raw line ");
    EXPECT_EQ(fields.stream, "event") << c.message;
    EXPECT_EQ(fields.event, c.event) << c.message;
    EXPECT_EQ(fields.raw, " raw line ") << c.message;
    ASSERT_TRUE(fields.json) << c.message;
    EXPECT_EQ(*fields.json, parse(c.json)) << c.message;
  }
}

// The type is matched against fixed spellings: "ApprovalRequest", "Approval" and "NEEDS_APPROVAL"
// all give Approval, and "ToolCall" gives ToolCall, but "tool_call" is Unsupported. A type that is
// missing or not a string reads as "" and is Unsupported, and a missing payload reads as null.
TEST(KimiWire, RequestsAreReadByTheirTypeInAnyCase) {
  const struct {
    const char* message;
    RequestKind kind;
    const char* id_text;
    const char* type;
    const char* payload;
  } cases[] = {
      {R"({"method":"request","id":"r1","params":{"type":"ApprovalRequest","payload":{"id":"a"}}})",
       RequestKind::Approval, "r1", "ApprovalRequest", R"({"id":"a"})"},
      {R"({"method":"request","id":12,"params":{"type":"Approval"}})", RequestKind::Approval, "12",
       "Approval", "null"},
      {R"({"method":"request","id":1,"params":{"type":"NEEDS_APPROVAL"}})", RequestKind::Approval,
       "1", "NEEDS_APPROVAL", "null"},
      {R"({"method":"request","id":2,"params":{"type":"ToolCall","payload":{"id":"t"}}})",
       RequestKind::ToolCall, "2", "ToolCall", R"({"id":"t"})"},
      {R"({"method":"request","id":3,"params":{"type":"tool_call"}})", RequestKind::Unsupported,
       "3", "tool_call", "null"},
      {R"({"method":"request","id":4,"params":{"type":7}})", RequestKind::Unsupported, "4", "",
       "null"},
      {R"({"method":"request","id":5})", RequestKind::Unsupported, "5", "", "null"},
  };
  for (const auto& c : cases) {
    const Json message = parse(c.message);
    std::optional<WireRequest> request = read_request(message);
    ASSERT_TRUE(request) << c.message;
    EXPECT_EQ(request->kind, c.kind) << c.message;
    // The id is kept as the original JSON value next to its text form, so 12 can go back as a
    // number in the answer.
    EXPECT_EQ(request->id, message["id"]) << c.message;
    EXPECT_EQ(request->id_text, c.id_text) << c.message;
    EXPECT_EQ(request->type, c.type) << c.message;
    EXPECT_EQ(request->payload, parse(c.payload)) << c.message;
  }
  // A request is usable only when its id has text: a missing, null or boolean id yields nothing,
  // since there would be no id to answer.
  for (const char* unusable : {R"({"method":"request","params":{"type":"Approval"}})",
                               R"({"method":"request","id":null,"params":{"type":"Approval"}})",
                               R"({"method":"request","id":true})"}) {
    EXPECT_FALSE(read_request(parse(unusable))) << unusable;
  }
}

// Only a string id inside the payload is used; a number, a null payload or an array all fall back
// to the given default.
TEST(KimiWire, PayloadIdsFallBackUnlessAString) {
  EXPECT_EQ(payload_id(parse(R"({"id":"appr-1"})"), "approval"), "appr-1");
  EXPECT_EQ(payload_id(parse(R"({"id":5})"), "approval"), "approval");
  EXPECT_EQ(payload_id(parse("null"), "toolcall"), "toolcall");
  EXPECT_EQ(payload_id(parse(R"(["id"])"), "toolcall"), "toolcall");
}

// A result without a string status counts as "finished", and steps are kept only when they are an
// array. Any error member, even null, turns the status into "error: " plus its message, or "error:
// error" when there is no message. The error overrides a result's status, while that result's
// steps still come through.
TEST(KimiWire, PromptRepliesGiveTheirStatusAndSteps) {
  const struct {
    const char* message;
    const char* status;
    std::optional<std::string> steps;
  } cases[] = {
      {R"({"id":"p","result":{"status":"cancelled"}})", "cancelled", std::nullopt},
      {R"({"id":"p","result":{"status":"finished","steps":[{"n":1}]}})", "finished",
       R"([{"n":1}])"},
      {R"({"id":"p","result":{"steps":{}}})", "finished", std::nullopt},
      {R"({"id":"p","result":{"status":3}})", "finished", std::nullopt},
      {R"({"id":"p"})", "finished", std::nullopt},
      {R"({"id":"p","error":{"message":"boom"}})", "error: boom", std::nullopt},
      {R"({"id":"p","error":{"code":1}})", "error: error", std::nullopt},
      {R"({"id":"p","error":null})", "error: error", std::nullopt},
      {R"({"id":"p","result":{"status":"finished","steps":[]},"error":{"message":"x"}})",
       "error: x", "[]"},
  };
  for (const auto& c : cases) {
    const PromptReply reply = read_prompt_reply(parse(c.message));
    EXPECT_EQ(reply.status, c.status) << c.message;
    EXPECT_EQ(reply.steps, c.steps ? std::optional<Json>(parse(*c.steps)) : std::nullopt)
        << c.message;
  }
}

// Each message is serialized on one line with keys sorted and non-ASCII text kept as UTF-8, while
// the prompt's newline is escaped so the line stays single. Approval answers echo the request id
// with its JSON type, 7 or "7". A refused tool call is an error-flagged result carrying the tool
// call id, and an unknown request type is answered with a JSON-RPC error of code -32000.
TEST(KimiWire, MessagesTheAgentWritesAreCompactSortedLines) {
  const struct {
    Json message;
    const char* line;
  } cases[] = {
      {prompt_message("p-1", "a\nb \xE6\x97\xA5"),
       R"({"id":"p-1","jsonrpc":"2.0","method":"prompt","params":{"user_input":"a\nb 日"}})"},
      {cancel_message("c-1"), R"({"id":"c-1","jsonrpc":"2.0","method":"cancel","params":{}})"},
      {approval_answer(Json(7), "appr-1", "approve_for_session"),
       R"({"id":7,"jsonrpc":"2.0","result":{"request_id":"appr-1","response":"approve_for_session"}})"},
      {approval_answer(Json("7"), "approval", "reject"),
       R"({"id":"7","jsonrpc":"2.0","result":{"request_id":"approval","response":"reject"}})"},
      {tool_call_refusal(Json(12), "tc-9"),
       R"({"id":12,"jsonrpc":"2.0","result":{"return_value":{"display":"unsupported tool call","is_error":true,"message":"unsupported tool call","output":""},"tool_call_id":"tc-9"}})"},
      {request_type_refusal(Json("r-2")),
       R"({"error":{"code":-32000,"message":"unsupported kimi request type"},"id":"r-2","jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_line(c.message), c.line);
  // Text that is not valid UTF-8 must still produce a line: the bad byte comes out as the three
  // bytes spelled out below instead of making the write fail.
  EXPECT_EQ(wire_line(prompt_message("p", "bad \xFF")),
            R"({"id":"p","jsonrpc":"2.0","method":"prompt","params":{"user_input":"bad )"
            "\xEF\xBF\xBD"
            R"("}})");
}

// The decision or response word is trimmed and matched regardless of case. Session words such as "
// Always " give approve_for_session, and yes-words give approve. Everything else gives reject:
// unknown words, non-strings, missing fields, null, and any error member, even one beside an
// accept.
TEST(KimiWire, RemoteAnswersMapToTheWorkersWordsDenyingByDefault) {
  const struct {
    const char* answer;
    const char* response;
  } cases[] = {
      {R"({"decision":" Always "})", "approve_for_session"},
      {R"({"decision":"acceptForSession"})", "approve_for_session"},
      {R"({"decision":"approve_for_session"})", "approve_for_session"},
      {R"({"decision":"accept"})", "approve"},
      {R"({"decision":"YES"})", "approve"},
      {R"({"response":"allow"})", "approve"},
      {R"({"decision":"decline"})", "reject"},
      {R"({"decision":"later"})", "reject"},
      {R"({"decision":true})", "reject"},
      {"{}", "reject"},
      {"null", "reject"},
      {R"({"error":{"message":"gone"}})", "reject"},
      {R"({"decision":"accept","error":{}})", "reject"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_response(conversation::read_decision(parse(c.answer))), c.response)
        << c.answer;
  }
}

// Only "--wire" is always passed. Model, agent and config file each add their flag only when set,
// always in that order, and a value containing spaces stays a single argument. Neither an
// environment nor a working directory is set.
TEST(KimiWire, TheWorkerCommandCarriesOnlyTheGivenSettings) {
  const struct {
    KimiSettings settings;
    std::vector<std::string> args;
  } cases[] = {
      {{"kimi", {}, {}, {}, kEventCapacity}, {"--wire"}},
      {{"/opt/kimi", "k2", "coder", "/etc/kimi.toml", kEventCapacity},
       {"--wire", "--model", "k2", "--agent", "coder", "--config-file", "/etc/kimi.toml"}},
      {{"kimi", {}, "coder", {}, kEventCapacity}, {"--wire", "--agent", "coder"}},
      {{"kimi", {}, {}, " a b ", kEventCapacity}, {"--wire", "--config-file", " a b "}},
  };
  for (const auto& c : cases) {
    const runtime::ProcessCommand command = worker_command(c.settings);
    EXPECT_EQ(command.program, c.settings.bin);
    EXPECT_EQ(command.args, c.args);
    EXPECT_TRUE(command.env.empty());
    EXPECT_FALSE(command.cwd);
  }
}

// Only the three exact pipe messages are rewritten to name Kimi; any other text, even one with a
// trailing character added, passes through unchanged.
TEST(KimiWire, StartErrorsNameTheMissingPipe) {
  const struct {
    const char* error;
    const char* reported;
  } cases[] = {
      {"missing stdin", "failed to open kimi stdin"},
      {"missing stdout", "failed to open kimi stdout"},
      {"missing stderr", "failed to open kimi stderr"},
      {"No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {"missing stdin!", "missing stdin!"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_error(Error(c.error)).message(), c.reported);
}

// An exit code and a signal are printed differently, the signal together with its name. A wait
// error keeps its own message, and an empty message becomes "worker exited".
TEST(KimiWire, ExitTextsSayHowTheWorkerEnded) {
  EXPECT_EQ(exit_text(runtime::ExitStatus{.code = 3, .signal = {}, .core_dumped = false}),
            "exit status: 3");
  EXPECT_EQ(exit_text(runtime::ExitStatus{.code = {}, .signal = 9, .core_dumped = false}),
            "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_text(Error("wait failed")), "wait failed");
  EXPECT_EQ(exit_text(Error("")), "worker exited");
}

}  // namespace
}  // namespace zorvane::provider::kimi
