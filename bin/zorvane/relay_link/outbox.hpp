#pragma once

#include <cstddef>
#include <string>

#include "runtime/outbox.hpp"

namespace zorvane::relay_link {

/// The frames one relay connection has yet to send: replies in the urgent lane, so that they
/// leave before streamed events (until the session layer numbers them, see SessionLayer::send).
using Outbox = runtime::Outbox<std::string>;

/// The largest envelope the agent sends: the relay refuses larger frames.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

}  // namespace zorvane::relay_link
