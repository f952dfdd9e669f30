#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::gemini {

/// The settings of the Gemini CLI adapter.
struct GeminiSettings {
  std::string bin = "gemini";                ///< the executable; looked up on PATH without a '/'
  std::optional<std::string> model;          ///< "--model" when the turn names none
  std::optional<std::string> approval_mode;  ///< "--approval-mode"
  bool yolo = false;                         ///< "--yolo" when no approval mode is set
  std::size_t capacity = kEventCapacity;     ///< the event channel's capacity (at least 16)
};

/// The adapter that runs "<bin> --prompt=<text>" once per turn on `ex`. Nothing starts
/// until a turn needs it; blank optional values count as not given.
Result<std::shared_ptr<ProviderClient>> create_client(boost::asio::any_io_executor ex,
                                                      GeminiSettings settings);

}  // namespace zorvane::provider::gemini
