// What the agent does with an opened relay message (the JSON inside an envelope): workspace
// request, notification, provider request, answer, or nothing; and the replies it builds.
// Properties: the decision follows from "method" and "id" alone, as the relay protocol
// states it; an answer's id is the message's numeric id and what respond receives is its
// "result", else {"error": ...}, else null; a reply always carries the request's id, and
// a sealed reply opens to the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bin/zorvane/relay_link/incoming.hpp"
#include "envelope/seal.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/cipher.hpp"
#include "runtime/json.hpp"

namespace {

using namespace zorvane;
using fuzz::check;
using relay_link::IncomingKind;
using runtime::Json;

void check_reply(std::uint64_t id, const Json& result) {
  const Json reply = relay_link::normalize_call_response(id, result);
  check(reply.is_object() && reply.contains("id") && reply["id"] == id,
        "a reply carries the request's id");
  check(reply.contains("result") || reply.contains("error"), "a reply has a result or an error");
  if (!(result.is_object() && (result.contains("result") || result.contains("error")))) {
    check(reply.size() == 2 && reply["result"] == result, "a plain value becomes the result");
  }
  auto sealed = envelope::encrypt_value(fuzz::fixed_cipher(), "rpc",
                                        envelope::RoutingHint{"user", {}, {}}, reply);
  check(sealed.ok(), "a reply can be sealed");
  auto env = envelope::parse_envelope(*sealed);
  check(env.ok(), "a sealed reply parses");
  auto opened = envelope::decrypt_value(fuzz::fixed_cipher(), *env);
  check(opened.ok() && *opened == reply, "a sealed reply opens to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = runtime::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const Json message = *parsed;
  const relay_link::Incoming in = relay_link::classify_incoming(*parsed);

  const bool object = message.is_object();
  const bool has_method = object && message.contains("method") && message["method"].is_string();
  const bool has_id = object && message.contains("id");
  const Json params = object && message.contains("params") ? message["params"] : Json();
  const auto numeric_id = has_id ? relay_link::request_id(message["id"]) : std::nullopt;
  if (numeric_id) {
    check(message["id"].is_number_unsigned() && message["id"] == *numeric_id,
          "a numeric id is the non-negative whole number sent");
  }

  switch (in.kind) {
    case IncomingKind::Workspace:
      check(has_method && has_id && in.method.starts_with("fs/"),
            "workspace requests have an fs/ method and an id");
      break;
    case IncomingKind::Notification:
      check(has_method && !has_id, "notifications have a method and no id");
      break;
    case IncomingKind::ProviderRequest:
      check(has_method && has_id && !in.method.starts_with("fs/"),
            "provider requests have another method and an id");
      break;
    case IncomingKind::Answer: {
      check(!has_method && numeric_id && in.answer_id == *numeric_id,
            "answers have no method and a numeric id");
      Json expected;
      if (message.contains("result")) {
        expected = message["result"];
      } else if (message.contains("error")) {
        expected = Json{{"error", message["error"]}};
      }
      check(in.answer == expected, "respond receives the result, else the error, else null");
      break;
    }
    case IncomingKind::Ignored:
      check(!has_method && !numeric_id, "only messages without a method or usable id are ignored");
      break;
  }
  if (has_method) {
    check(in.method == message["method"].get<std::string>() && in.params == params,
          "method and params are passed on unchanged");
  }
  if (in.kind == IncomingKind::Workspace || in.kind == IncomingKind::ProviderRequest) {
    check(in.id == message["id"], "the id is kept as received");
    if (numeric_id) check_reply(*numeric_id, params);
  }
  return 0;
}
