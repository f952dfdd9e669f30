#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::zv_relay::auth {

/// Prefix of every access token's text.
inline constexpr std::string_view kTokenPrefix = "zvr_";

/// 256 bits from the operating system's random source in base64url without padding (43
/// characters), after `prefix`. Throws when the random source fails.
std::string random_secret(std::string_view prefix = {});

/// The lower-case hex SHA-256 digest of `secret`: the only form in which secrets are stored,
/// and the only form in which they are looked up and compared. A lookup's timing can tell
/// only how a stored digest compares with the digest of what was presented, which the caller
/// cannot steer towards a secret without inverting SHA-256: presented secrets are never
/// compared with stored ones byte by byte.
std::string digest(std::string_view secret);

/// Letters of user codes: no vowels (no words) and nothing easily confused.
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

/// A new user code: eight random letters of the alphabet as "XXXX-XXXX".
std::string new_user_code();

/// The canonical "XXXX-XXXX" form of what a user typed (any case, spaces and hyphens
/// ignored); nullopt when it cannot be a user code.
std::optional<std::string> normalize_user_code(std::string_view typed);

}  // namespace zorvane::zv_relay::auth
