#pragma once

#include "provider/provider.hpp"

namespace zorvane::provider::claude {

/// The decision object Claude Code reads from the permission tool, made from the remote
/// answer (read by conversation::read_decision, so anything unclear denies) and the prompt's
/// arguments as Claude Code sent them. An allow, once or for the session, carries as
/// "updatedInput" the answer's "updatedInput" when that is an object, else the arguments'
/// "input" when that is an object, else nothing: Claude Code refuses any other kind of value
/// and would not run the tool. A deny carries the answer's "message" text, else "Denied by
/// user".
Json map_permission_decision(const Json& answer, const Json& arguments);

}  // namespace zorvane::provider::claude
