// `zv mcp`'s two line streams: the input is cut into lines as the line reader cuts them, and
// each line is read once as a line of standard input and once as a line from the bridge.
// Properties, standard input: a JSON object with an "id" is answered at once with that id, or
// (a "tools/call" whose id is a string or a number) forwarded to the bridge under the id's text;
// nothing else is answered. Every line the server writes (answer, forwarded call, decision
// reply) is one line of JSON that reads back to what was meant, the id unchanged. Bridge: a
// decision is read exactly from a "permission_response" with a non-empty string "requestId",
// its payload unchanged, null when absent; a hello or a permission request the agent reads is
// written back to the same message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bin/zorvane/mcp/messages.hpp"
#include "fuzz/support/check.hpp"
#include "runtime/json.hpp"

namespace {

using namespace zorvane;
using namespace zorvane::mcp;
using fuzz::check;
using runtime::Json;

/// `message` as the peer reads it: written as one line, read back.
Json written(const Json& message) {
  auto line = runtime::to_json_text(message, runtime::InvalidUtf8::Replace);
  check(line.ok(), "every message the server writes can be written");
  check(line->find('\n') == std::string::npos, "a written message is one line");
  auto back = runtime::parse_json(*line);
  check(back.ok(), "a written line is JSON");
  return std::move(*back);
}

void check_stdin(std::string_view line, const runtime::Result<Json>& parsed) {
  const StdinLine read = read_stdin_line(line);
  const bool with_id = parsed.ok() && parsed->is_object() && parsed->contains("id");
  if (!with_id) {
    check(read.kind == StdinLine::Kind::Ignored, "a line without an id is not answered");
    return;
  }
  const Json& request = *parsed;
  const Json& id = request["id"];
  const auto method = runtime::string_param(request, "method");
  if (method != "tools/call") {
    check(read.kind == StdinLine::Kind::Reply, "a request other than a tool call is answered");
    const Json reply = written(read.reply);
    check(reply.value("jsonrpc", "") == "2.0", "an answer is JSON-RPC 2.0");
    check(reply.contains("id") && reply["id"] == id, "an answer carries the request's id");
    const bool known = method == "initialize" || method == "tools/list" || method == "shutdown";
    check(reply.contains("result") == known && reply.contains("error") == !known,
          "known methods have a result, the rest an error");
    return;
  }
  const auto request_id = json_id_to_string(id);
  if (!request_id) {
    check(read.kind == StdinLine::Kind::Ignored, "a tool call without a usable id is dropped");
    return;
  }
  check(read.kind == StdinLine::Kind::ToolCall && read.id == id && read.request_id == *request_id,
        "a tool call waits under its id's text");
  const Json forwarded = written(read.forwarded);
  check(forwarded.value("type", "") == "permission_request" &&
            forwarded.value("requestId", "") == *request_id,
        "the bridge is asked under the same id");
  check(forwarded.contains("toolName") && forwarded["toolName"].is_string(),
        "a forwarded call names its tool");
  const Json* params = request.contains("params") ? &request["params"] : nullptr;
  const bool has_arguments = params && params->is_object() && params->contains("arguments");
  check(forwarded["arguments"] == (has_arguments ? (*params)["arguments"] : Json()),
        "the arguments are forwarded unchanged");

  // Whatever decision comes back reaches the call under its id, as its one text content.
  for (const Json& decision : {disconnected_decision(), Json(), forwarded["arguments"]}) {
    const Json reply = written(decision_reply(id, decision));
    check(reply["id"] == id, "a decision answers the call's id");
    const Json& content = reply["result"]["content"];
    check(content.is_array() && content.size() == 1 && content[0]["type"] == "text",
          "a decision is one text content");
    auto text = runtime::parse_json(content[0]["text"].get<std::string>());
    check(text.ok() && *text == decision, "the decision's text reads back to the decision");
  }
}

void check_bridge(std::string_view line, const runtime::Result<Json>& parsed) {
  const auto decision = bridge::read_permission_response(line);
  const bool is_decision = parsed.ok() && parsed->is_object() &&
                           runtime::string_param(*parsed, "type") == "permission_response" &&
                           !runtime::string_param(*parsed, "requestId").value_or("").empty();
  check(decision.has_value() == is_decision, "only a permission_response with an id decides");
  if (!decision) return;
  check(decision->request_id == (*parsed)["requestId"], "a decision keeps its request id");
  check(decision->payload == parsed->value("payload", Json()), "a decision keeps its payload");
}

/// What the agent's end reads, written again by the other end's writers, reads back the same.
void check_agent_end(std::string_view line) {
  auto text_of = [](const Json& message) {
    auto text = runtime::to_json_text(message, runtime::InvalidUtf8::Replace);
    check(text.ok(), "a bridge message can be written");
    return std::move(*text);
  };
  if (const auto hello = bridge::read_hello(line)) {
    check(bridge::read_hello(text_of(bridge::write_hello(*hello))) == hello,
          "a hello reads back to itself");
  }
  if (const auto request = bridge::read_permission_request(line)) {
    const auto again =
        bridge::read_permission_request(text_of(bridge::write_permission_request(*request)));
    check(again == request, "a permission request reads back to itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  while (!input.empty()) {
    std::string_view line = input.field('\n');
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto parsed = runtime::parse_json(line);
    check_stdin(line, parsed);
    check_bridge(line, parsed);
    check_agent_end(line);
  }
  return 0;
}
