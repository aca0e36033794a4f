#include <cstdio>
#include <string>
#include <vector>

#include "cmd/workloom/cli.h"
#include "pkg/platform/system.h"

int main(int argc, char** argv) {
  // Every client of `serve` is a socket; the hard open-file limit is ours
  // to take, so that another account's connections cannot exhaust ours.
  pelmo::platform::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return pelmo::workloomd::Main(args, stdout, stderr);
}
