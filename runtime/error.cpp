/*
 * Builds Error values from a message, an ordered chain of causes and an optional hint, and renders
 * them as one report; each wrap puts the current message first among the causes.
 */
#include "runtime/error.hpp"

namespace zorvane::runtime {

Error Error::from(const std::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

Error Error::wrap(std::string message) const& {
  return Error(*this).wrap(std::move(message));
}

// The old message becomes cause 0 and the older causes follow, so the innermost cause ends up
// last; the hint carries over.
Error Error::wrap(std::string message) && {
  Error outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  outer.hint_ = std::move(hint_);
  return outer;
}

Error Error::with_hint(std::string hint) && {
  hint_ = std::move(hint);
  return std::move(*this);
}

std::string Error::report() const {
  std::string out = message_;
  // A single cause is printed unnumbered, while two or more are numbered from 0.
  if (causes_.size() == 1) {
    out += "\n\nCaused by:\n    " + causes_.front();
  } else if (!causes_.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      out += "\n    " + std::to_string(i) + ": " + causes_[i];
    }
  }
  if (hint_) out += "\n\nhint: " + *hint_;
  return out;
}

}  // namespace zorvane::runtime
