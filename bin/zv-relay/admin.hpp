#pragma once

#include "bin/zv-relay/options.hpp"
#include "bin/zv-relay/storage/store.hpp"
#include "runtime/result.hpp"

namespace zorvane::zv_relay {

/// Whether `command` lists or ends what users hold (tokens, sessions, agents, users).
bool is_access_command(Command command);

/// Runs such a command on the store and prints its outcome on standard output: one line per
/// listed item (fields separated by tabs), or one line saying what was ended. A running
/// server notices the change within a second and closes the connections it ended.
Result<void> run_access_command(storage::Store& store, const Options& options);

}  // namespace zorvane::zv_relay
