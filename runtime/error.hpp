#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvane::runtime {

/// The one error type of the project: a readable message and, when it wraps other
/// failures, the chain of their messages from the nearest cause to the deepest; optionally a
/// hint telling the user what to do about it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// An error whose message comes from an operating-system or library error code.
  static Error from(const std::error_code& ec);

  /// Returns a new error with `message` whose cause chain starts with this error; the hint
  /// is kept.
  Error wrap(std::string message) const&;
  Error wrap(std::string message) &&;

  /// Returns this error with `hint` (replacing any earlier one).
  Error with_hint(std::string hint) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::optional<std::string>& hint() const { return hint_; }

  /// The text printed after "Error: ": the message, then "Caused by:" and the causes,
  /// indented by four spaces and numbered when there is more than one, then the hint on a
  /// line of its own after a blank line, as "hint: " and the text.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::string> hint_;
};

}  // namespace zorvane::runtime

namespace zorvane {
using runtime::Error;
}  // namespace zorvane
