#include <cstdio>
#include <string>
#include <vector>

#include "cmd/workloom/cli.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/system.h"

int main(int argc, char** argv) {
  // Every client of `serve` is a socket: room for the most connections the
  // server takes, so that another account's connections cannot exhaust ours.
  pelmo::platform::RaiseOpenFileLimit(pelmo::netkit::kDescriptorsForMaxConnections);
  std::vector<std::string> args(argv + 1, argv + argc);
  return pelmo::workloomd::Main(args, stdout, stderr);
}
