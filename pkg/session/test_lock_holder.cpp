// A second process for the session lock tests: claims the session whose
// lock file is argv[1] and says how that went on standard output, one line:
//   "held <own pid>", "busy <holder's pid>" or "error <text>".
// With a program after the path, it then starts that program the plain way
// (posix_spawn, every descriptor left to close-on-exec) and says
// "started <its pid>". Then it reads standard input: "release" lets go of
// the hold ("released"), "claim" asks again (a new line as above), end of
// input ends it.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/session/session_lock.h"

extern char** environ;

namespace {

std::shared_ptr<pelmo::session::Hold> hold;

void Claim(const std::string& path) {
  auto c = pelmo::session::ClaimSession(path);
  if (!c) {
    std::cout << "error " << c.error().Text() << std::endl;
  } else if (c->held_elsewhere) {
    std::cout << "busy " << c->held_elsewhere->pid << std::endl;
  } else {
    hold = c->hold;
    std::cout << "held " << ::getpid() << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string path = argv[1];
  Claim(path);
  if (argc > 2) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Its own standard streams, so that it never holds ours open.
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[2], &fa, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return 3;
    std::cout << "started " << pid << std::endl;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "release") {
      if (hold) hold->Release();
      hold.reset();
      std::cout << "released" << std::endl;
    } else if (line == "claim") {
      Claim(path);
    }
  }
  return 0;
}
