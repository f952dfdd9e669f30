/*
 * Checks the argument list built for one provider turn. Each expected list starts with the fixed
 * print, stream-json and verbose head, followed by the session option. Next come the turn's extra
 * arguments, then model, agent, permission mode and settings. No prompt appears anywhere in the
 * list.
 */
#include "provider/claude/client/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::provider::claude {
namespace {

using Args = std::vector<std::string>;

TEST(ClaudeArguments, SessionOptionsInTheirOrderAndNoPrompt) {
  ClaudeSettings all;
  all.model = "configured";
  all.agent = "reviewer";
  all.permission_mode = "acceptEdits";
  all.settings = "/tmp/s.json";
  const Args head = {"--print", "--output-format", "stream-json", "--verbose"};
  struct Case {
    const char* name;
    ClaudeSettings settings;
    ClaudeTurnOptions turn;
    Args tail;  // after head
  };
  // A turn is a session id, whether to resume, extra arguments and an optional model; resuming
  // swaps --session-id for --resume with the same id, and a turn model such as "m2" replaces the
  // configured "configured".
  const Case cases[] = {
      {"first turn, nothing configured",
       {},
       {"s-1", false, {}, std::nullopt},
       {"--session-id", "s-1"}},
      {"later turn resumes", {}, {"s-1", true, {}, std::nullopt}, {"--resume", "s-1"}},
      {"configured model and the rest",
       all,
       {"s-2", false, {}, std::nullopt},
       {"--session-id", "s-2", "--model", "configured", "--agent", "reviewer", "--permission-mode",
        "acceptEdits", "--settings", "/tmp/s.json"}},
      {"the turn's model wins",
       all,
       {"s-2", true, {}, "m2"},
       {"--resume", "s-2", "--model", "m2", "--agent", "reviewer", "--permission-mode",
        "acceptEdits", "--settings", "/tmp/s.json"}},
      {"permission arguments follow the session",
       {},
       {"s-3", false, {"--mcp-config", "/tmp/c.json"}, "m"},
       {"--session-id", "s-3", "--mcp-config", "/tmp/c.json", "--model", "m"}},
  };
  for (const Case& c : cases) {
    Args expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(claude_arguments(c.settings, c.turn), expected) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::provider::claude
