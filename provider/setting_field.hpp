#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::provider {

/// Events each receiver can fall behind by before it loses the oldest ones.
inline constexpr std::size_t kEventCapacity = 2048;

/// One setting of a settings record `Settings`, as the agent's configuration reads it from
/// the configuration file, the environment and the command line. A table of these beside a
/// record is all the configuration knows of it: it walks the table for every source, for the
/// help text and for the secret arguments it hides.
///
/// How a value is read depends on the member's type:
/// - text (`std::string`, `std::optional<std::string>`): the file's JSON string; a variable
///   that is set and not blank, untrimmed; an option's next argument, whatever it is;
/// - port (`std::optional<std::uint16_t>`): the file's whole number up to 65535; from a
///   variable (trimmed) or an option, a decimal number with an optional "+", else ignored;
/// - count (`std::optional<std::uint64_t>`): the file's whole number above 0; from a variable
///   (trimmed) or an option, a positive decimal number, else ignored;
/// - switch (`bool`): the file's true or false; a variable that is set and not blank, read as
///   a yes-word ("1", "on", "yes", "true"); `options[0]` sets it and `options[1]` clears it.
template <class Settings>
struct SettingField {
  using Member = std::variant<std::string Settings::*, std::optional<std::string> Settings::*,
                              std::optional<std::uint16_t> Settings::*,
                              std::optional<std::uint64_t> Settings::*, bool Settings::*>;

  /// The configuration file's key (lower case with underscores).
  std::string_view key;
  /// Where the value lives in the record.
  Member member;
  /// The environment variables that give it, in order: the first one that is set is read.
  std::array<std::string_view, 2> env{};
  /// A value's options (synonyms), or a switch's option that sets it and the one that clears it.
  std::array<std::string_view, 2> options{};
  /// The value's name in the help text ("<model>"); empty for a switch.
  std::string_view value_name{};
  /// Listed in the help text.
  bool listed = true;
  /// The value is a secret: hidden from the process's command line once read.
  bool secret = false;

  /// A switch takes no value: its options set and clear it.
  constexpr bool is_switch() const { return std::holds_alternative<bool Settings::*>(member); }
};

}  // namespace zorvane::provider
