/*
 * Drops the program name, so args[0] is the verb; tessmux::Main's result becomes the exit status.
 */
#include <string>
#include <vector>

#include "cmd/tessmux/tessmux.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pelmo::tessmux::Main(args);
}
