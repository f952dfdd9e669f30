#pragma once

#include <optional>
#include <string>
#include <utility>

#include "provider/opencode/opencode.hpp"
#include "runtime/child_process.hpp"

namespace zorvane::provider::opencode {

/// The server's URL, never ending in "/": the attach URL trimmed, with "http://" put in front
/// when it names no http(s) scheme and its trailing slashes removed; without one
/// "http://<host>:<port>" (host "127.0.0.1", port 4096 when not given).
std::string normalize_base_url(const OpenCodeSettings& settings);

/// The host and port a started server listens on.
std::pair<std::string, std::uint16_t> server_address(const OpenCodeSettings& settings);

/// "<bin> serve [--hostname <host>] --port <port>" with OPENCODE_SERVER_PASSWORD set to
/// `password` (in the environment, which unlike the command line no other user can read) and
/// OPENCODE_SERVER_USERNAME when given; output goes to the null device. The port is always
/// passed: without it the server picks another one when the default is taken.
runtime::ProcessCommand server_command(const OpenCodeSettings& settings,
                                       const std::string& password);

/// A new password for a started server: 32 bytes of the system's random source as 64
/// hexadecimal digits.
Result<std::string> new_server_password();

/// The Basic-auth credentials of every request: (username or "opencode", password) when a
/// password is set.
std::optional<std::pair<std::string, std::string>> basic_auth(const OpenCodeSettings& settings);

}  // namespace zorvane::provider::opencode
