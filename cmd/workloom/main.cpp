#include <cstdio>
#include <string>
#include <vector>

#include "cmd/workloom/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pelmo::workloomd::Main(args, stdout, stderr);
}
