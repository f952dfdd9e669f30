#pragma once

#include <vector>

namespace zorvane::test {

// What /proc says about processes a test did not start itself or cannot wait for.

/// True once `pid` has ended: it is gone, or a zombie waiting for a parent that is not us.
bool has_ended(int pid);

/// Polls has_ended for up to ten seconds; kills a process that is still there.
bool ends_soon(int pid);

/// The pids of the live (not zombie) processes in process group `pgid`.
std::vector<int> processes_in_group(int pgid);

/// The pids of this process's live children.
std::vector<int> own_children();

}  // namespace zorvane::test
