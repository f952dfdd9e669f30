/*
 * Turns a remote answer to a permission prompt into a Decision. Unless a known allow or session
 * word is found, the result is Deny.
 */
#include "provider/conversation/decision.hpp"

#include <string>
#include <string_view>

#include "runtime/lowercase.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::conversation {

Decision read_decision(const Json& answer) {
  // An "error" member denies even when a "decision" beside it says allow.
  if (!answer.is_object() || answer.contains("error")) return Decision::Deny;
  const Json* text = nullptr;
  // "decision" wins over "response". A non-string "decision" is passed over, so a string
  // "response" can still decide.
  for (const char* key : {"decision", "response"}) {
    if (const auto it = answer.find(key); it != answer.end() && it->is_string()) {
      text = &*it;
      break;
    }
  }
  if (text == nullptr) return Decision::Deny;
  const std::string word = runtime::to_lower(runtime::trim(text->get_ref<const std::string&>()));
  // Both word lists are in lower case so that they match the lowered word.
  for (const std::string_view allow : {"accept", "allow", "approve", "once", "yes", "true"}) {
    if (word == allow) return Decision::Allow;
  }
  for (const std::string_view session : {"acceptforsession", "always", "approve_for_session"}) {
    if (word == session) return Decision::AllowForSession;
  }
  return Decision::Deny;
}

}  // namespace zorvane::provider::conversation
