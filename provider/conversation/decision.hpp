#pragma once

#include "provider/provider.hpp"

namespace zorvane::provider::conversation {

/// What the remote user decided about a permission prompt.
enum class Decision {
  Deny,             ///< refuse this use
  Allow,            ///< allow this one use
  AllowForSession,  ///< allow this use and the like for the rest of the session
};

/// Reads the remote answer to a permission prompt (the "result" of its reply): the text of
/// "decision", else of "response", trimmed and in any letter case. "accept", "allow",
/// "approve", "once", "yes" and "true" allow once; "acceptForSession", "always" and
/// "approve_for_session" allow for the session. Everything else denies: another word, a
/// missing or non-text decision, a null answer and an error answer alike.
Decision read_decision(const Json& answer);

}  // namespace zorvane::provider::conversation
