#include "bin/zv-relay/app.hpp"

int main(int argc, char** argv) {
  return zorvane::zv_relay::main_entry(argc, argv);
}
