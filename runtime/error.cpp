#include "runtime/error.hpp"

namespace zorvane::runtime {

Error Error::from(const std::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

Error Error::wrap(std::string message) const& {
  return Error(*this).wrap(std::move(message));
}

Error Error::wrap(std::string message) && {
  Error outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    " + causes_.front();
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += "\n    " + std::to_string(i) + ": " + causes_[i];
  }
  return out;
}

}  // namespace zorvane::runtime
