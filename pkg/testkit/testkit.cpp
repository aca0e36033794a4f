/*
 * Gives tests their scratch files, process probes, bounded waits and temporary changes to
 * process-wide state. The guards undo their change in the destructor, while several free functions
 * turn a failed system call into a plain value such as an empty string, false or -1. Where going
 * on would make a test write in the wrong place, the process is aborted instead.
 */
#include "pkg/testkit/testkit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/kit/context.h"

namespace pelmo::testkit {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the X's in the buffer itself, so the template must be a writable string;
  // after the call it holds the real path.
  std::string tmpl = (fs::temp_directory_path() / ("pelmo-" + prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Every later path would point outside any scratch area: stop here.
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string MakeProjectRoot(const std::string& dir) {
  const std::string state = (fs::path(dir) / ".pelmo").string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // EEXIST alone does not settle it, since the name may belong to a plain file; is_directory turns
  // that case down.
  if ((::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) || !fs::is_directory(state, ec)) {
    // A test going on would write its state wherever an ancestor's is.
    std::fprintf(stderr, "cannot make the project folder %s\n", state.c_str());
    std::abort();
  }
  return state;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Buffered bytes may reach the file only here, so the stream is closed before its state is read;
  // a failed flush then gives false.
  out.close();
  return static_cast<bool>(out);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last question after the limit catches a change during the final sleep, and makes a limit
  // of zero still ask once.
  return pred();
}

bool ReturnsBesideFifo(const std::string& path, const std::function<void()>& f, std::chrono::milliseconds limit) {
  if (::mkfifo(path.c_str(), 0600) != 0) return false;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    f();
    done = true;
  });
  // The verdict is taken before any writer opens the FIFO, so an f that returns only because it
  // was let go still gives false.
  const bool returned = Eventually([&] { return done.load(); }, limit);
  // The open fails while no reader is there, and f may open the FIFO more than once, so this
  // repeats until f is through; the join below could otherwise hang.
  while (!done) {
    // A reader waiting in open(2) counts as one, so this open succeeds and
    // wakes it; closing at once gives a reader waiting in read(2) its end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caller.join();
  return returned;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool GoneOrZombie(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name in parentheses may itself hold spaces or a ')', so the last one is sought. In
  // "42 (sh) S 1" it is at index 6 and the state letter at 8.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(old_); }

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Save(const std::string& name) {
  if (saved_.count(name) != 0) return;  // the first value is the one to restore
  const char* v = std::getenv(name.c_str());
  // nullopt means absent, kept apart from a variable set to an empty value, so the destructor
  // knows whether to set or unset.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

errs::Result<platform::ProcessResult> RunChild(const std::vector<std::string>& argv, std::string stdin_data,
                                               std::chrono::milliseconds limit) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), limit);
  platform::Command cmd;
  cmd.argv = argv;
  cmd.stdin_data = std::move(stdin_data);
  auto result = platform::Run(ctx, cmd);
  cancel();
  return result;
}

}  // namespace pelmo::testkit
