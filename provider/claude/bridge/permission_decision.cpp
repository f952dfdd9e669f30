/*
 * Turns the remote answer to a permission prompt into Claude Code's allow or deny object. member()
 * lets answers and arguments that are not objects be read as having no members, without error.
 */
#include "provider/claude/bridge/permission_decision.hpp"

#include "provider/conversation/decision.hpp"

namespace zorvane::provider::claude {

namespace {

/// `value[key]` when `value` is an object holding it, else null.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

Json map_permission_decision(const Json& answer, const Json& arguments) {
  if (conversation::read_decision(answer) == conversation::Decision::Deny) {
    const Json* message = member(answer, "message");
    return Json{{"behavior", "deny"},
                {"message", message && message->is_string() ? *message : Json("Denied by user")}};
  }
  Json decision{{"behavior", "allow"}};
  // The answer's input is tried first, so it overrides the prompt's own input; when neither is an
  // object, the allow has no "updatedInput".
  for (const Json* input : {member(answer, "updatedInput"), member(arguments, "input")}) {
    if (input && input->is_object()) {
      decision["updatedInput"] = *input;
      break;
    }
  }
  return decision;
}

}  // namespace zorvane::provider::claude
