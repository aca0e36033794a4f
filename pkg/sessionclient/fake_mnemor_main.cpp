// A stand-in for the mnemor program, started by the launcher tests through
// the real detached start. It appends its arguments to "starts.jsonl" beside
// its pid file, then behaves as the file "fake_mode" there says:
//   (absent)   serve: publish the pid file and answer /health and /ws
//   exit       exit at once without publishing anything
//   refuse     write the rest of the file's text to standard error, then
//              exit 1 without publishing anything
// It stops on SIGTERM or SIGINT, and by itself after 60 s so that a failed
// test leaves nothing running, removing its pid file.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/httpkit/token.h"
#include "pkg/kit/context.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/system.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/sessionproto/pidfile.h"
#include "pkg/sessionproto/timestamp.h"

namespace fs = std::filesystem;
using namespace pelmo;

int main(int argc, char** argv) {
  std::string pid_file;
  std::string base_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--pid-file" || flag == "-pid-file") pid_file = argv[++i];
    else if (flag == "--base-dir" || flag == "-base-dir") base_dir = argv[++i];
  }
  if (pid_file.empty()) return 2;
  // As the real programs: a write to the standard error the launcher no
  // longer reads fails instead of ending the process before it cleans up.
  platform::IgnoreWriteSignals();
  const fs::path dir = fs::path(pid_file).parent_path();
  if (!platform::EnsureDir(dir.string(), 0700)) return 1;

  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::ofstream(dir / "starts.jsonl", std::ios::app) << args.dump() << "\n";

  std::ifstream mode_in(dir / "fake_mode");
  std::string mode((std::istreambuf_iterator<char>(mode_in)), std::istreambuf_iterator<char>());
  if (mode.rfind("exit", 0) == 0) return 0;
  if (mode.rfind("refuse", 0) == 0) {
    platform::WriteAll(2, mode.substr(6));
    return 1;
  }

  // Watched before the pid file is published, as mnemor does: a test that
  // stops the daemon it found at once would otherwise kill it before it
  // removes its pid file, and wait for that file in vain.
  auto [ctx, stop] = kit::WithTimeout(kit::Context(), std::chrono::seconds(60));
  platform::WatchSignals(ctx, [stop = stop](int) { stop(); });

  sessionclient::testing::FakeDaemonOptions opts;
  if (!base_dir.empty()) opts.base_dir = base_dir;
  auto token = httpkit::NewHexToken();
  if (!token) return 1;
  opts.token = *token;
  sessionclient::testing::FakeDaemon daemon(opts);
  if (daemon.port() == 0) return 1;

  sessionproto::PIDFile rec;
  rec.pid = ::getpid();
  rec.port = daemon.port();
  rec.started_at = sessionproto::Timestamp::Now().FormatSeconds();
  rec.base_dir = opts.base_dir;
  rec.token = opts.token;
  if (!platform::WriteFileAtomic(pid_file, sessionproto::EncodePIDFile(rec), 0600)) return 1;

  ctx.Wait();
  daemon.Stop();
  std::error_code ec;
  fs::remove(pid_file, ec);
  return 0;
}
