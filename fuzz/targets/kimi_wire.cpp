// One line read from a Kimi worker in wire mode, handled as the adapter handles it.
// Properties: the kind follows from "method" and "id"; a request keeps its id exactly and
// every answer the agent writes for it (approval, tool-call refusal, type refusal) carries
// that id back unchanged once written as a line and read again; a reply with an "error" is
// an error and one with neither result nor error is finished; a line written from a message reads
// back to it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.hpp"
#include "provider/kimi/wire.hpp"
#include "runtime/json.hpp"

namespace {

using namespace zorvane;
using namespace zorvane::provider::kimi;
using fuzz::check;
using runtime::Json;

/// The answer as the worker reads it: written as a line, read back.
Json on_the_wire(const Json& answer) {
  const std::string line = wire_line(answer);
  check(line.find('\n') == std::string::npos, "a wire line holds no line feed");
  auto back = runtime::parse_json(line);
  check(back.ok(), "a wire line is JSON");
  return std::move(*back);
}

void check_request(const Json& message) {
  const auto request = read_request(message);
  const bool usable = message.contains("id") && json_id_to_string(message["id"]).has_value();
  check(request.has_value() == usable, "a request is read when its id is usable");
  if (!request) return;
  check(request->id == message["id"] && request->id_text == json_id_to_string(request->id),
        "a request keeps its id");

  const std::string approval_id = payload_id(request->payload, request->id_text);
  for (const Json& answer :
       {approval_answer(request->id, approval_id, "approve"),
        tool_call_refusal(request->id, approval_id), request_type_refusal(request->id)}) {
    const Json read = on_the_wire(answer);
    check(read.value("jsonrpc", "") == "2.0", "an answer is JSON-RPC 2.0");
    check(read.contains("id") && read["id"] == request->id,
          "an answer carries the request's id unchanged");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = runtime::parse_json(line);
  if (!parsed) return 0;
  const Json& message = *parsed;

  const WireKind kind = classify_wire(message);
  const bool string_method =
      message.is_object() && message.contains("method") && message["method"].is_string();
  if (string_method) {
    const std::string& method = message["method"].get_ref<const std::string&>();
    check(kind == (method == "event"     ? WireKind::Event
                   : method == "request" ? WireKind::Request
                                         : WireKind::Notification),
          "a method names the kind");
  } else {
    const bool usable = message.is_object() && message.contains("id") &&
                        json_id_to_string(message["id"]).has_value();
    check(kind == (usable ? WireKind::Reply : WireKind::Ignored),
          "without a method the id decides");
  }

  switch (kind) {
    case WireKind::Request:
      check_request(message);
      break;
    case WireKind::Reply: {
      const PromptReply reply = read_prompt_reply(message);
      if (message.contains("error")) {
        check(reply.status.starts_with("error: "), "a reply with an error is an error");
      } else if (!message.contains("result")) {
        check(reply.status == "finished", "a bare reply is finished");
      }
      if (reply.steps) check(reply.steps->is_array(), "steps are an array");
      break;
    }
    case WireKind::Event:
    case WireKind::Notification: {
      const provider::StreamFields fields = notification_fields(message, std::string(line));
      check(fields.raw == std::string(line) && fields.json.has_value(),
            "a notification keeps its line and JSON");
      break;
    }
    case WireKind::Ignored:
      break;
  }
  check(on_the_wire(message) == message, "a message written as a line reads back to itself");
  return 0;
}
