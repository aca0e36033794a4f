// mnemor: the local history daemon. One per data folder; pelmo starts it on demand
// and finds it through its pid file. See pkg/mnemor/daemon.h for its life.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/kit/context.h"
#include "pkg/mnemor/daemon.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/system.h"

namespace {

void WriteErr(std::string_view text) { pelmo::platform::WriteAll(STDERR_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  using pelmo::mnemor::FlagResult;
  const FlagResult flags = pelmo::mnemor::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.kind == FlagResult::Kind::kHelp) {
    WriteErr(pelmo::mnemor::Usage());
    return 0;
  }
  if (flags.kind == FlagResult::Kind::kError) {
    WriteErr(flags.message + "\n" + pelmo::mnemor::Usage());
    return 2;
  }

  pelmo::platform::IgnoreWriteSignals();
  // Every client is a socket; the usual soft limit of 1,024 is a limit on
  // clients (and on what another account's connections can exhaust).
  pelmo::platform::RaiseOpenFileLimit(pelmo::netkit::kDescriptorsForMaxConnections);
  // Watched before start-up, so a signal that arrives while the daemon is
  // still starting stops it as soon as it serves, pid file removed, instead
  // of killing it with its pid file left behind.
  auto [stop, request_stop] = pelmo::kit::WithCancel(pelmo::kit::Context::Background());
  auto [watch, end_watch] = pelmo::kit::WithCancel(pelmo::kit::Context::Background());
  pelmo::platform::WatchSignals(watch, [request_stop = request_stop](int) { request_stop(); });

  auto daemon = pelmo::mnemor::Daemon::Start(flags.options, stop);
  if (!daemon) {
    WriteErr("mnemor: " + daemon.error().Text() + "\n");
    return 1;
  }
  auto ran = (*daemon)->Run(stop);
  daemon->reset();
  end_watch();
  if (!ran) {
    WriteErr("mnemor: " + ran.error().Text() + "\n");
    return 1;
  }
  return 0;
}
