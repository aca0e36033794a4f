// A second process over a shared scheduled_tasks.json, for the tests and the
// benchmark:
//   scheduler_test_writer <path> add <count> <prompt-prefix>   prints the ids
//   scheduler_test_writer <path> delete <id>...
//   scheduler_test_writer <path> check <out-file>   one check; fired ids appended to out-file
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/scheduler/scheduler.h"

using namespace pelmo;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <path> add|delete|check ...\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1], cmd = argv[2];
  auto made = scheduler::New(path, {}, {});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  auto& s = **made;
  if (cmd == "add" && argc == 5) {
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      scheduler::Task t;
      t.kind = scheduler::kKindSchedule;
      t.prompt = std::string(argv[4]) + " " + std::to_string(i);
      t.interval = std::chrono::hours(1);
      auto id = s.Add(t);
      if (!id) {
        std::fprintf(stderr, "%s\n", id.error().Text().c_str());
        return 1;
      }
      std::printf("%s\n", id->c_str());
    }
    return 0;
  }
  if (cmd == "delete") {
    for (int i = 3; i < argc; ++i) {
      if (auto st = s.Delete(argv[i]); !st) {
        std::fprintf(stderr, "%s\n", st.error().Text().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (cmd == "check" && argc == 4) {
    const std::string out = argv[3];
    // The "turn" is the line written; recorded as a front end records a
    // turn that has ended, before this process (and its fire slot) goes. A
    // loop's turn ends the loop, so that nothing fires twice.
    s.SetOnFire([out, &s](const kit::Context&, const scheduler::FireEvent& ev) -> errs::Status {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) return errs::Fail("open " + out);
      const std::string line = ev.task.id + "\n";
      const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      if (!ok) return errs::Fail("write " + out);
      return s.MarkFired(ev.task.id, "fired", "", ev.task.kind == scheduler::kKindLoop);
    });
    std::printf("%d\n", s.FireDueNow(kit::Context()));
    return 0;
  }
  std::fprintf(stderr, "bad command\n");
  return 2;
}
