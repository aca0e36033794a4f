#include "cmd/workloom/serve.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "cmd/workloom/service.h"
#include "cmd/workloom/store.h"
#include "pkg/httpkit/token.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/env.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/system.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::workloomd {

namespace {

// A token file is a line; a larger file is not one.
constexpr int64_t kMaxTokenFileBytes = 64 << 10;

// The whole token file: a regular file only, opened without waiting (a FIFO
// or a device named as the token file must not hang the start).
errs::Result<std::string> ReadAllFile(const std::string& path) {
  auto data = platform::RealEnv().ReadBounded(path, {.max_bytes = kMaxTokenFileBytes});
  if (!data) return errs::Fail(data.error());
  if (!*data) return errs::Fail(errs::Errorf("read {}: no such file or directory", path));
  return std::move((*data)->data);
}

// Where serve's token comes from, in the order of Serve's contract. Never
// the token itself in any text.
errs::Result<std::pair<std::string, std::string>> ServerToken(const Args& args, const std::string& dir,
                                                              std::FILE* err) {
  auto given = GivenToken(args, err);
  if (!given) return errs::Fail(given.error());
  if (*given) return std::pair{(*given)->token, (*given)->source};
  const std::string path = dir + "/token";
  if (auto t = ReadTokenFile(path)) return std::pair{*t, path};
  auto fresh = httpkit::NewHexToken();
  if (!fresh) return errs::Fail(fresh.error());
  auto made = platform::CreateFileAtomic(path, *fresh + "\n", 0600);
  if (!made) return errs::Fail(errs::Error::Wrap("write " + path, made.error()));
  // Lost a race with another start: that one's token is the token.
  if (!*made) {
    auto t = ReadTokenFile(path);
    if (!t) return errs::Fail(t.error());
    return std::pair{*t, path};
  }
  return std::pair{*fresh, path + " (new)"};
}

}  // namespace

std::string DefaultDataDir() { return platform::Current().HomeDir() + "/.workloom"; }

errs::Result<std::optional<GivenTokenSource>> GivenToken(const Args& args, std::FILE* err) {
  if (args.Has("token-file")) {
    const std::string path = args.Last("token-file");
    auto t = ReadTokenFile(path);
    if (!t) return errs::Fail(t.error());
    return GivenTokenSource{std::move(*t), "--token-file " + path};
  }
  if (auto t = args.Last("token"); !t.empty()) {
    std::fputs("workloom: --token shows the token to every user of this machine; use --token-file or "
               "$WORKLOOM_TOKEN\n",
               err);
    return GivenTokenSource{std::move(t), "--token"};
  }
  if (const char* env = std::getenv("WORKLOOM_TOKEN"); env && *env) {
    return GivenTokenSource{std::string(textutil::TrimSpace(env)), "$WORKLOOM_TOKEN"};
  }
  return std::optional<GivenTokenSource>();
}

errs::Result<std::string> ReadTokenFile(const std::string& path) {
  auto data = ReadAllFile(path);
  if (!data) return data;
  std::string token(textutil::TrimSpace(*data));
  if (token.empty()) return errs::Fail(errs::Errorf("token file {} is empty", path));
  return token;
}

int Serve(const Args& args, std::FILE* out, std::FILE* err) {
  auto fail = [&](const std::string& what) {
    std::fprintf(err, "workloom serve: %s\n", what.c_str());
    return 1;
  };
  const std::string dir = args.Last("dir", DefaultDataDir());
  if (auto st = platform::EnsurePrivateDir(dir); !st) return fail(st.error().Text());
  auto token = ServerToken(args, dir, err);
  if (!token) return fail(token.error().Text());
  if (token->first.empty()) return fail("empty token");

  auto store = Store::Open(dir + "/workloom.db");
  if (!store) return fail(store.error().Text());
  Service service(**store, ServiceOptions{token->first, [err](std::string_view line) {
                                            std::fprintf(err, "workloom: %.*s\n", static_cast<int>(line.size()),
                                                         line.data());
                                          }});

  // The I/O threads inherit this mask, so the two signals reach only the
  // sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  platform::IgnoreWriteSignals();

  netkit::ServerOptions opts;
  opts.log = [err](std::string_view line) {
    std::fprintf(err, "workloom: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  netkit::HttpServer server(service.Routes(), service.Admission(), opts);
  auto port = server.Listen(args.Last("listen", std::string(kDefaultListen)));
  if (!port) return fail(port.error().Text());
  if (auto st = server.Start(); !st) return fail(st.error().Text());

  std::string host = args.Last("listen", std::string(kDefaultListen));
  host = host.substr(0, host.rfind(':'));
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  std::fprintf(out, "workloom serving http://%s:%d (data in %s, token from %s)\n", host.c_str(), *port,
               dir.c_str(), token->second.c_str());
  std::fflush(out);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  cancel();
  return 0;
}

}  // namespace pelmo::workloomd
