/*
 * Hands the command line to the app entry point and returns its exit status.
 */
#include "bin/zorvane/app.hpp"

int main(int argc, char** argv) {
  return zorvane::app::main_entry(argc, argv);
}
