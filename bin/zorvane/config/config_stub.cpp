// Temporary: replaced by the configuration modules.
#include "bin/zorvane/config/config_file.hpp"
namespace zorvane::config {
bool parse_bool(std::string_view) { return false; }
std::optional<AgentProvider> parse_agent_provider(std::string_view) { return std::nullopt; }
// Gives a default AgentConfig for any arguments, so login_flow goes on to its own checks with
// whatever the defaults hold.
Result<AgentConfig> from_env_args_with(const std::vector<std::string>&, bool) { return AgentConfig{}; }
std::optional<std::filesystem::path> config_file_path() { return std::nullopt; }
std::optional<AgentConfigFile> parse_config_file(std::string_view) { return std::nullopt; }
std::optional<AgentConfigFile> load_config_file() { return std::nullopt; }
std::string render_config_file(const AgentConfig&) { return {}; }
// Saving fails with the message used when no path can be found, matching config_file_path
// returning std::nullopt just above.
Result<void> save_config_file(const AgentConfig&) { return Error("unable to determine config path"); }
void ensure_ids(AgentConfig&) {}
}
