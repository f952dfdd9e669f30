#pragma once

namespace zorvane::zv_relay {

/// The whole program: reads the command line, runs the server or an admin command, and
/// returns the exit status (0, or 1 after printing "Error: " and the cause on standard error).
int main_entry(int argc, char** argv);

}  // namespace zorvane::zv_relay
