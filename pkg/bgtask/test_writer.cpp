// Test helper: registers tasks into a shared bgtasks.json from a process of
// its own, so the tests can check that concurrent writers keep each other's
// tasks.
//
//   bgtask_test_writer <path> <id prefix> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/bgtask/bgtask.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <path> <id prefix> <count>\n", argv[0]);
    return 2;
  }
  pelmo::bgtask::Registry reg;
  reg.SetPersistPath(argv[1]);
  if (auto st = reg.Load(); !st) {
    std::fprintf(stderr, "load: %s\n", st.error().Text().c_str());
    return 1;
  }
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    pelmo::bgtask::Task t;
    t.id = std::string(argv[2]) + std::to_string(i);
    t.command = "job " + t.id;
    reg.Register(t);
  }
  return 0;
}
