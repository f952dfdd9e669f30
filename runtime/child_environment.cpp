/*
 * Builds the environment for a child process and finds the program to run in it. A process-wide
 * list of withheld names, guarded by a mutex, is joined with per-call names to filter the
 * inherited environ, and the additions go on top, one entry per name. find_program then searches
 * the PATH of that built environment, not the agent's own.
 */
#include "runtime/child_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

extern char** environ;

namespace zorvane::runtime {

namespace {

std::mutex withheld_mutex;
std::vector<std::string> withheld;  // guarded by withheld_mutex

// An entry without '=' is its own name.
std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

Error os_error(int err) {
  return Error::from(std::error_code(err, std::generic_category()));
}

}  // namespace

void withhold_from_children(std::initializer_list<std::string_view> names) {
  std::lock_guard guard(withheld_mutex);
  for (std::string_view name : names) {
    // Duplicates are skipped, so repeated calls add each name once.
    if (std::find(withheld.begin(), withheld.end(), name) == withheld.end())
      withheld.emplace_back(name);
  }
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions,
    const std::vector<std::string>& also_withheld) {
  // The shared list is copied under the lock, so the scan of environ runs without holding it.
  std::vector<std::string> hidden = also_withheld;
  {
    std::lock_guard guard(withheld_mutex);
    hidden.insert(hidden.end(), withheld.begin(), withheld.end());
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = env_name(*e);
    // An inherited entry is also dropped when an addition sets the same name, so that name appears
    // only once.
    const bool dropped = std::find(hidden.begin(), hidden.end(), name) != hidden.end() ||
                         std::any_of(additions.begin(), additions.end(),
                                     [&](const auto& a) { return a.first == name; });
    if (!dropped) out.emplace_back(*e);
  }
  // Only the last addition per name is kept: A=1, B=2, A=3 appends B=2, then A=3.
  for (std::size_t i = 0; i < additions.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < additions.size(); ++j)
      overridden = overridden || additions[j].first == additions[i].first;
    if (!overridden) out.push_back(additions[i].first + "=" + additions[i].second);
  }
  return out;
}

Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return os_error(ENOENT);
  // A path containing '/' is returned without checking that it exists.
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    // The last PATH entry wins; substr(5) skips "PATH=".
    if (env_name(e) == "PATH") path = std::string_view(e).substr(5);
  }
  int last_error = ENOENT;
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // An empty PATH component, as in "a::b", means the current directory.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(program);
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      // An executable that is not a regular file, such as a directory, is passed over.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    } else if (errno == EACCES) {
      // When nothing is found, the error is permission denied rather than not found.
      last_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return os_error(last_error);
}

}  // namespace zorvane::runtime
