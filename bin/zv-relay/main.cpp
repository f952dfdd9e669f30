#include "bin/zv-relay/app.hpp"
#include "runtime/console.hpp"

int main(int argc, char** argv) {
  const int status = zorvane::zv_relay::main_entry(argc, argv);
  // What was printed (a minted token, the final error) reaches its reader before the end.
  zorvane::runtime::flush_console();
  return status;
}
