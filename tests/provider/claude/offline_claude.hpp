#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/model_server.hpp"

namespace zorvane::provider::claude {

/// The Claude Code CLI that scripts/setup installs from the lock file in tests/peers. An
/// adapter that runs it must name ZV_BINARY as its `mcp_command`: by default claude would
/// start the test's own executable as its permission server, which would run the tests again.
inline const std::string kClaudeCli = ZV_SOURCE_DIR "/tests/peers/node_modules/.bin/claude";

/// Sets this process's environment, which the claude runs of the test inherit, so that claude
/// keeps its state in `home`, takes `server` as its model API with a dummy key, sends nothing
/// else anywhere and does not retry.
inline void run_claude_offline(const test::MockModelServer& server,
                               const std::filesystem::path& home) {
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"HOME", home.string()},
                                    {"ANTHROPIC_BASE_URL", server.base_url()},
                                    {"ANTHROPIC_API_KEY", "sk-test-dummy"},
                                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                    {"CLAUDE_CODE_MAX_RETRIES", "0"}}) {
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace zorvane::provider::claude
