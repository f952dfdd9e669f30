/*
 * Derives the OpenCode server's URL, launch command and credentials from the settings.
 * normalize_base_url uses the attach URL when one is set, else the address from server_address,
 * which server_command also passes as the port, so a started server and the requests agree on it.
 */
#include "provider/opencode/config.hpp"

#include <string_view>

#include "runtime/random.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::opencode {
std::string normalize_base_url(const OpenCodeSettings& settings) {
  std::string url;
  if (settings.attach_url) {
    url = std::string(runtime::trim(*settings.attach_url));
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  } else {
    const auto [host, port] = server_address(settings);
    url = "http://" + host + ":" + std::to_string(port);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::pair<std::string, std::uint16_t> server_address(const OpenCodeSettings& settings) {
  return {settings.host.value_or("127.0.0.1"), settings.port.value_or(kDefaultPort)};
}

runtime::ProcessCommand server_command(const OpenCodeSettings& settings,
                                       const std::string& password) {
  runtime::ProcessCommand command;
  command.program = settings.bin;
  command.args = {"serve"};
  // Without a host no "--hostname" is passed, while the URL still assumes 127.0.0.1.
  if (settings.host) {
    command.args.push_back("--hostname");
    command.args.push_back(*settings.host);
  }
  command.args.push_back("--port");
  command.args.push_back(std::to_string(server_address(settings).second));
  command.env.emplace_back("OPENCODE_SERVER_PASSWORD", password);
  if (settings.username) command.env.emplace_back("OPENCODE_SERVER_USERNAME", *settings.username);
  command.stdin_mode = runtime::Stdio::Inherit;
  command.stdout_mode = runtime::Stdio::Null;
  command.stderr_mode = runtime::Stdio::Null;
  return command;
}

Result<std::string> new_server_password() {
  return runtime::random_hex(32);
}

std::optional<std::pair<std::string, std::string>> basic_auth(const OpenCodeSettings& settings) {
  if (!settings.password) return std::nullopt;
  return std::pair(settings.username.value_or("opencode"), *settings.password);
}

}  // namespace zorvane::provider::opencode
