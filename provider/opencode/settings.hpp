#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/setting_field.hpp"

namespace zorvane::provider::opencode {

/// The provider's name: in its events and messages, and the value that selects it.
inline constexpr std::string_view kProvider = "opencode";

/// The port the server is started on and reached at when none is configured.
inline constexpr std::uint16_t kDefaultPort = 4096;

/// The settings of the OpenCode adapter.
struct OpenCodeSettings {
  std::string bin = "opencode";           ///< the executable started as "<bin> serve"
  std::optional<std::string> model;       ///< the model of a turn that names none
  std::optional<std::string> agent;       ///< the OpenCode agent named in every message
  std::optional<std::string> attach_url;  ///< a running server to use; then none is started
  std::optional<std::string> host;        ///< the server's host ("127.0.0.1" when not given)
  std::optional<std::uint16_t> port;      ///< the server's port (4096 when not given)
  std::optional<std::string> username;    ///< Basic-auth user ("opencode" when not given)
  std::optional<std::string> password;    ///< Basic-auth password; no authentication without
  std::size_t capacity = kEventCapacity;  ///< the event channel's capacity (at least 16)
  /// The event stream reconnects when the server sends nothing (not even its heartbeat) for
  /// this long.
  std::chrono::milliseconds stream_idle_limit = std::chrono::seconds(30);
  /// The wait before a started server that exited is started again; it doubles with each
  /// start in the last ten minutes.
  std::chrono::milliseconds restart_delay = std::chrono::seconds(1);

  bool operator==(const OpenCodeSettings&) const = default;
};

/// How the agent's configuration reads OpenCodeSettings, in the configuration file's order.
inline constexpr SettingField<OpenCodeSettings> kSettingFields[] = {
    {.key = "opencode_bin",
     .member = &OpenCodeSettings::bin,
     .env = {"OPENCODE_BIN"},
     .options = {"--opencode-bin"},
     .value_name = "<path>"},
    {.key = "opencode_model",
     .member = &OpenCodeSettings::model,
     .env = {"OPENCODE_MODEL"},
     .options = {"--opencode-model"},
     .value_name = "<model>"},
    {.key = "opencode_agent",
     .member = &OpenCodeSettings::agent,
     .env = {"OPENCODE_AGENT"},
     .options = {"--opencode-agent"},
     .value_name = "<agent>"},
    {.key = "opencode_attach",
     .member = &OpenCodeSettings::attach_url,
     .env = {"OPENCODE_ATTACH"},
     .options = {"--opencode-attach", "--opencode-url"},
     .value_name = "<url>"},
    {.key = "opencode_host",
     .member = &OpenCodeSettings::host,
     .env = {"OPENCODE_HOST"},
     .options = {"--opencode-host"},
     .value_name = "<host>"},
    {.key = "opencode_port",
     .member = &OpenCodeSettings::port,
     .env = {"OPENCODE_PORT"},
     .options = {"--opencode-port"},
     .value_name = "<port>"},
    {.key = "opencode_username",
     .member = &OpenCodeSettings::username,
     .env = {"OPENCODE_SERVER_USERNAME"},
     .options = {"--opencode-username"},
     .value_name = "<user>"},
    {.key = "opencode_password",
     .member = &OpenCodeSettings::password,
     .env = {"OPENCODE_SERVER_PASSWORD"},
     .options = {"--opencode-password"},
     .value_name = "<pass>",
     .secret = true},
};

}  // namespace zorvane::provider::opencode
