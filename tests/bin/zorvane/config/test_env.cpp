/*
 * Implements the helpers declared in test_env.hpp: the list of configuration variable names, an
 * EnvLookup over a map-held environment, and a reader for a path's permission bits.
 */
#include "tests/bin/zorvane/config/test_env.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace zorvane::config::test {

const std::vector<std::string> kConfigVariables = {
    "CODEX_AGENT_CONFIG",
    "HOME",
    "USERPROFILE",
    "CODEX_RELAY_SERVER",
    "CODEX_RELAY_TOKEN",
    "CODEX_AGENT_ID",
    "CODEX_AGENT_NAME",
    "CODEX_PAIRING_KEY",
    "CODEX_AGENT_MACHINE_ID",
    "ZORVANE_OPEN_BROWSER",
    "ZORVANE_NO_OPEN",
    "ZORVANE_PROVIDER",
    "CODEX_PROVIDER",
    "CODEX_BIN",
    "CODEX_HOME",
    "CODEX_MODEL",
    "CLAUDE_BIN",
    "CLAUDE_MODEL",
    "CLAUDE_AGENT",
    "CLAUDE_PERMISSION_MODE",
    "CLAUDE_SETTINGS",
    "OPENCODE_BIN",
    "OPENCODE_MODEL",
    "OPENCODE_AGENT",
    "OPENCODE_ATTACH",
    "OPENCODE_HOST",
    "OPENCODE_PORT",
    "OPENCODE_SERVER_USERNAME",
    "OPENCODE_SERVER_PASSWORD",
    "GEMINI_BIN",
    "GEMINI_MODEL",
    "GEMINI_APPROVAL_MODE",
    "GEMINI_YOLO",
    "KIMI_BIN",
    "KIMI_MODEL",
    "KIMI_AGENT",
    "KIMI_CONFIG_FILE",
};

EnvLookup lookup(const FakeEnv& env) {
  // The map is captured by value, so the lookup stays valid after the caller's FakeEnv changes or
  // is destroyed.
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat returns all bits set, which no masked mode can equal, so a comparison against a
  // real mode fails.
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace zorvane::config::test
