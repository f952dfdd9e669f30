#pragma once

#include <string_view>

namespace zorvane::zv_relay {

/// Writes one line "<UTC time> zv-relay: <message>" to standard error. Callers never pass
/// tokens, keys, request queries or bodies.
void log_line(std::string_view message);

}  // namespace zorvane::zv_relay
