/*
 * Runs the admin commands that list or end what users hold, directly on the store.
 * `run_access_command` first resolves --user to an id, where no --user means every user. The
 * revoke and remove commands then act on `options.subject` and report a miss as an error. The list
 * commands go through `list`, which prints one tab-separated line per item. `utc` formats the
 * times in those lines.
 */
#include "bin/zv-relay/admin.hpp"

#include <ctime>
#include <string>

#include "bin/zv-relay/auth/secrets.hpp"
#include "runtime/console.hpp"

namespace zorvane::zv_relay {

namespace {

/// "2026-01-01T00:00:00Z" of a time in milliseconds.
std::string utc(storage::Millis at) {
  // Integer division truncates the milliseconds, so 1500 becomes second 1; `gmtime_r` then fills
  // the fields in UTC, not local time.
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // `strftime` returns 0 when the text does not fit the buffer, which would yield an empty string.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, n);
}

/// The id of --user, or nullopt (every user) without it.
Result<std::optional<std::int64_t>> selected_user(storage::Store& store, const Options& options) {
  // An empty optional means no filtering: callers pass it on and the store lookups take it as
  // every user.
  if (!options.user) return std::optional<std::int64_t>();
  auto user = store.find_user(*options.user);
  if (!user) return std::move(user).error();
  // A lookup that worked but found nobody is an error of its own, apart from a store failure.
  if (!*user) return Error("no user named \"" + *options.user + "\"");
  return std::optional<std::int64_t>((*user)->id);
}

void print_line(const std::string& line) {
  runtime::print(stdout, line + "\n");
}

Result<void> list(storage::Store& store, Command command, std::optional<std::int64_t> user) {
  if (command == Command::UserList) {
    auto users = store.users();
    if (!users) return std::move(users).error();
    for (const auto& u : *users) print_line(u.name + (u.owner ? "\towner" : "\tuser"));
    return {};
  }
  if (command == Command::AgentList) {
    auto users = store.users();
    if (!users) return std::move(users).error();
    for (const auto& u : *users) {
      // With --user given, the agents of every other user are skipped.
      if (user && u.id != *user) continue;
      auto agents = store.agents_of(u.id);
      if (!agents) return std::move(agents).error();
      for (const auto& a : *agents) {
        print_line(a.agent_id + "\t" + u.name + "\t" + a.name + "\t" +
                   (a.last_seen ? utc(*a.last_seen) : std::string("-")));
      }
    }
    return {};
  }
  // Tokens and sessions share one row shape; any command that reaches here other than TokenList
  // lists sessions.
  auto grants = command == Command::TokenList ? store.tokens_of(user) : store.sessions_of(user);
  if (!grants) return std::move(grants).error();
  for (const auto& g : *grants) {
    // The last column is the expiry when the grant has one, else its label.
    print_line(g.id + "\t" + g.user_name + "\t" + utc(g.created_at) + "\t" +
               (g.expires_at ? "expires " + utc(*g.expires_at) : g.label));
  }
  return {};
}

}  // namespace

bool is_access_command(Command command) {
  switch (command) {
    case Command::TokenList:
    case Command::TokenRevoke:
    case Command::SessionList:
    case Command::SessionRevoke:
    case Command::AgentList:
    case Command::AgentRemove:
    case Command::UserList:
    case Command::UserRemove:
      return true;
    default:
      return false;
  }
}

Result<void> run_access_command(storage::Store& store, const Options& options) {
  // The user is resolved before any command, so an unknown --user fails even a listing.
  auto user = selected_user(store, options);
  if (!user) return std::move(user).error();
  const std::string& subject = options.subject;
  switch (options.command) {
    case Command::TokenRevoke: {
      // The token itself (from a configuration file, say) names itself by its digest.
      const std::string id = subject.rfind(auth::kTokenPrefix, 0) == 0
                                 ? storage::grant_id(auth::digest(subject))
                                 : subject;
      // Any subject without the prefix is taken as an id as typed.
      auto revoked = store.revoke_tokens(*user, id);
      if (!revoked) return std::move(revoked).error();
      // An empty result means nothing matched the id, which is reported as an error rather than
      // printed.
      if (revoked->empty()) return Error("no token with id \"" + id + "\"");
      print_line("revoked token " + id);
      return {};
    }
    case Command::SessionRevoke: {
      // An empty subject passes nullopt, which ends every session in scope; only a named session
      // that matched nothing is an error, so ending none of all prints "ended 0 session(s)".
      auto ended = store.revoke_sessions(
          *user, subject.empty() ? std::nullopt : std::optional<std::string_view>(subject));
      if (!ended) return std::move(ended).error();
      if (ended->empty() && !subject.empty())
        return Error("no session with id \"" + subject + "\"");
      print_line("ended " + std::to_string(ended->size()) + " session(s)");
      return {};
    }
    case Command::AgentRemove: {
      auto removed = store.remove_agent(*user, subject);
      if (!removed) return std::move(removed).error();
      if (!*removed) return Error("no agent \"" + subject + "\"");
      print_line("removed agent " + subject);
      return {};
    }
    case Command::UserRemove: {
      auto found = store.find_user(subject);
      if (!found) return std::move(found).error();
      if (!*found) return Error("no user named \"" + subject + "\"");
      // The owner is refused here, before the store is asked to remove anything.
      if ((*found)->owner) return Error("the owner cannot be removed");
      // A failed removal returns its own error Result unchanged.
      if (auto removed = store.remove_user((*found)->id); !removed) return removed;
      print_line("removed user " + subject);
      return {};
    }
    default:
      // The remaining commands are the listings; `*user` narrows them to one user or none.
      return list(store, options.command, *user);
  }
}

}  // namespace zorvane::zv_relay
