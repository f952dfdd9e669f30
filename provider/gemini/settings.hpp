#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "provider/setting_field.hpp"

namespace zorvane::provider::gemini {

/// The provider's name: in its events and messages, and the value that selects it.
inline constexpr std::string_view kProvider = "gemini";

/// The settings of the Gemini CLI adapter.
struct GeminiSettings {
  std::string bin = "gemini";                ///< the executable; looked up on PATH without a '/'
  std::optional<std::string> model;          ///< "--model" when the turn names none
  std::optional<std::string> approval_mode;  ///< "--approval-mode"
  bool yolo = false;                         ///< "--yolo" when no approval mode is set
  std::size_t capacity = kEventCapacity;     ///< the event channel's capacity (at least 16)

  bool operator==(const GeminiSettings&) const = default;
};

/// How the agent's configuration reads GeminiSettings, in the configuration file's order.
inline constexpr SettingField<GeminiSettings> kSettingFields[] = {
    {.key = "gemini_bin",
     .member = &GeminiSettings::bin,
     .env = {"GEMINI_BIN"},
     .options = {"--gemini-bin"},
     .value_name = "<path>"},
    {.key = "gemini_model",
     .member = &GeminiSettings::model,
     .env = {"GEMINI_MODEL"},
     .options = {"--gemini-model"},
     .value_name = "<model>"},
    {.key = "gemini_approval_mode",
     .member = &GeminiSettings::approval_mode,
     .env = {"GEMINI_APPROVAL_MODE"},
     .options = {"--gemini-approval-mode"},
     .value_name = "<mode>"},
    {.key = "gemini_yolo",
     .member = &GeminiSettings::yolo,
     .env = {"GEMINI_YOLO"},
     .options = {"--gemini-yolo", "--gemini-no-yolo"}},
};

}  // namespace zorvane::provider::gemini
