#include "pkg/selfupdate/apply.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpclient/client.h"
#include "pkg/selfupdate/fetch.h"
#include "pkg/platform/process.h"
#include "pkg/platform/system.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::selfupdate {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = ".pelmo-upgrade.lock";
constexpr std::string_view kTempPrefix = ".pelmo-upgrade-tmp-";
// The daemon and the background-job helper ride along with the main program.
constexpr std::string_view kCompanions[] = {"mnemor", "tessmux", "workloom"};

errs::Error SysError(const std::string& what, int err) {
  return errs::Error::Plain(fmt::format("{}: {}", what, std::strerror(err)));
}

void Log(const Options& opts, const std::string& msg) {
  if (opts.Logf) opts.Logf(msg);
}

platform::Env& Files(const Options& opts) { return opts.Files ? *opts.Files : platform::RealEnv(); }

// A plain file name: no directory part, nothing that names a directory.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The working directory of one update, removed with everything in it when
// the holder goes away.
class TempDir {
 public:
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  errs::Status Make(platform::Env& env, const std::string& dir) {
    // Beside the executable and nowhere else: the extracted programs are
    // put in place by a rename, which only works within one file system.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string path = (fs::path(dir) / (std::string(kTempPrefix) + detail::RandToken())).string();
      int err = env.MakeDir(path, 0700);
      if (err == 0) {
        path_ = std::move(path);
        return {};
      }
      if (err != EEXIST) return errs::Fail(errs::Error::Wrap("创建升级临时目录失败", SysError("mkdir " + path, err)));
    }
    return errs::Fail("创建升级临时目录失败: 名字一再重复");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string HexDigest(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Held while programs are swapped or put back. A background update must not
// be cut in half by its process ending (a REPL left at that moment): exit
// waits for the phase to end, and no phase starts after that.
std::mutex& SwapPhase() {
  static auto* mu = new std::mutex;  // never destroyed: used while exiting
  return *mu;
}

void HoldSwapsAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { SwapPhase().lock(); }); });
}

std::string JoinFailures(const std::vector<std::string>& failed) {
  std::string joined;
  for (const auto& f : failed) joined += (joined.empty() ? "" : "；") + f;
  return joined;
}

// Download, check, extraction, then the swaps; a failed swap is rolled back
// here, within the same phase.
errs::Status ApplyEntry(const kit::Context& ctx, const PlatformEntry& entry, const std::string& exe,
                        const Options& opts, std::vector<detail::SwappedFile>& swapped) {
  platform::Env& env = Files(opts);
  auto programs = ProgramsToInstall(entry);
  if (!programs) return errs::Fail(programs.error());
  fs::path dir = fs::path(exe).parent_path();
  if (dir.empty()) dir = ".";

  TempDir tmp;
  if (auto st = tmp.Make(env, dir.string()); !st) return st;
  const std::string package = (fs::path(tmp.path()) / "pkg.zip").string();
  if (auto st = detail::Download(ctx, entry.url, package, opts.MaxPackageBytes, env); !st) return st;
  if (auto st = detail::VerifySHA256(package, entry.sha256, env); !st) return st;
  const std::string extracted = (fs::path(tmp.path()) / "x").string();
  if (int err = env.MakeDir(extracted, 0755); err != 0) {
    return errs::Fail(errs::Error::Wrap("创建升级临时目录失败", SysError("mkdir " + extracted, err)));
  }
  auto names = Unzip(package, extracted, opts.Unzip, env);
  if (!names) return errs::Fail(names.error());
  auto has = [&](const std::string& name) { return std::find(names->begin(), names->end(), name) != names->end(); };
  if (!has(programs->front())) return errs::Fail(errs::Errorf("升级包内缺少 {}", textutil::Quote(programs->front())));
  // Past this point the installation changes; an update cancelled now would
  // only be rolled back.
  if (auto err = ctx.Err()) return errs::Fail(*err);
  std::lock_guard<std::mutex> phase(SwapPhase());
  swapped.clear();
  for (const auto& name : *programs) {
    if (!has(name)) continue;
    detail::SwappedFile rec;
    auto st = detail::SwapInPlace(env, (fs::path(extracted) / name).string(), (dir / name).string(), rec);
    swapped.push_back(rec);
    if (st) continue;
    // All or nothing: the programs swapped before this one go back too.
    auto failed = detail::Rollback(env, swapped);
    swapped.clear();
    if (failed.empty()) return st;
    return errs::Fail(errs::Errorf("{}（回滚未完成：{}）", st.error().Text(), JoinFailures(failed)));
  }
  // Success is told only once the new main program has started. It runs
  // within the phase and under the lock: starting, it clears what it takes
  // for an earlier update's leftovers, and must not take the old files a
  // roll-back needs (CleanupStale leaves them while the lock is held).
  const std::string main_program = (dir / programs->front()).string();
  auto started = opts.StartCheck ? opts.StartCheck(ctx, main_program) : detail::StartsAndEnds(ctx, main_program);
  if (started) return {};
  auto failed = detail::Rollback(env, swapped);
  swapped.clear();
  // Cancelled while it ran: nothing is known of the program, but the
  // installation is not left with one that was never seen to start.
  if (auto err = ctx.Err(); err && failed.empty()) return errs::Fail(*err);
  if (!failed.empty()) {
    return errs::Fail(
        errs::Errorf("新版本无法启动：{}（回滚未完成：{}）", started.error().Text(), JoinFailures(failed)));
  }
  return errs::Fail(errs::Errorf("新版本无法启动，已恢复升级前的程序：{}", started.error().Text()));
}

}  // namespace

errs::Result<std::vector<std::string>> ProgramsToInstall(const PlatformEntry& entry) {
  std::string main = entry.filename.empty() ? std::string(kMainProgram) : entry.filename;
  if (!IsPlainName(main)) return errs::Fail(errs::Errorf("升级清单的 filename {} 不是文件名", textutil::Quote(main)));
  std::vector<std::string> out{main};
  for (std::string_view c : kCompanions) {
    if (c != main) out.emplace_back(c);
  }
  return out;
}

std::pair<UpdateResult, errs::Status> CheckAndApply(const kit::Context& ctx, const Options& opts) {
  UpdateResult r;
  r.FromVer = opts.CurrentVersion;
  auto manifest = FetchManifest(ctx, opts.ManifestURL);
  if (!manifest) return {r, errs::Fail(manifest.error())};
  auto entry = EntryForHost(*manifest);
  if (!entry) return {r, errs::Fail(entry.error())};
  r.Checked = true;
  r.ToVer = entry->version;
  r.Notes = manifest->notes;

  if (!opts.Force) {
    // A development build is whatever its developer made it; an update
    // would silently swap it for a release. Only an explicit --force does.
    if (IsDevVersion(opts.CurrentVersion)) {
      Log(opts, fmt::format("当前是开发版本 dev，不自动替换（最新版本 {}）；要替换请运行 pelmo upgrade --force",
                            entry->version));
      return {r, {}};
    }
    if (!IsNewer(*entry, opts.CurrentVersion)) {
      Log(opts, fmt::format("已是最新版本 {}，无需升级", opts.CurrentVersion));
      return {r, {}};
    }
  }
  // Refused before anything is taken or written.
  if (auto st = CheckAddress(entry->url); !st) return {r, st};

  std::string exe = opts.Executable;
  if (exe.empty()) {
    auto found = platform::ExecutablePath();
    if (!found) return {r, errs::Fail(errs::Error::Wrap("无法定位当前可执行文件", found.error()))};
    exe = *found;
  }
  auto lock = detail::UpgradeLock::Acquire(exe);
  if (!lock) return {r, errs::Fail(lock.error())};

  Log(opts, fmt::format("发现新版本 {}（当前 {}），开始下载升级…", entry->version, DisplayVersion(opts.CurrentVersion)));
  HoldSwapsAtExit();
  if (auto st = ApplyEntry(ctx, *entry, exe, opts, r.Swapped); !st) return {r, st};
  r.Applied = true;
  Log(opts, fmt::format("升级完成：{} → {}（重启后生效）", DisplayVersion(opts.CurrentVersion), entry->version));
  return {r, {}};
}

errs::Status RollbackApplied(const UpdateResult& result, const std::string& executable, platform::Env& env) {
  auto lock = detail::UpgradeLock::Acquire(executable);
  if (!lock) return errs::Fail(lock.error());
  std::lock_guard<std::mutex> phase(SwapPhase());
  auto failed = detail::Rollback(env, result.Swapped);
  if (failed.empty()) return {};
  return errs::Fail(errs::Errorf("回滚未完成：{}", JoinFailures(failed)));
}

void StartupMaintenance(const kit::Context& ctx, bool auto_check, const Options& opts) {
  if (!auto_check || opts.ManifestURL.empty()) return;
  if (IsDevVersion(opts.CurrentVersion) && !opts.Force) return;
  if (ctx.WaitFor(opts.StartDelay)) return;
  auto [result, st] = CheckAndApply(ctx, opts);
  if (!st) {
    if (!errs::Is(st.error(), kUpgradeBusy)) Log(opts, "后台升级检查失败：" + st.error().Text());
    return;
  }
  if (result.Applied) Log(opts, fmt::format("已在后台升级到 {}，重启 pelmo 生效", result.ToVer));
}

namespace detail {

std::string RandToken() {
  static const bool crypto_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)crypto_ready;
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto ns = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
  }
  return HexDigest(bytes, sizeof bytes);
}

errs::Status SwapInPlace(platform::Env& env, const std::string& new_file, const std::string& target,
                         SwappedFile& rec) {
  rec = SwappedFile{target, "", false};
  platform::FileInfo info;
  int err = env.Stat(target, info, /*follow_links=*/false);
  if (err != 0 && err != ENOENT) return errs::Fail(errs::Error::Wrap("重命名旧文件 " + target + " 失败", SysError("stat", err)));
  const bool existed = err == 0;
  if (existed && info.type != platform::FileInfo::Type::kRegular && info.type != platform::FileInfo::Type::kSymlink) {
    return errs::Fail(errs::Errorf("替换 {} 失败: 不是普通文件", target));
  }
  if (existed) {
    // A second name for the old file rather than a rename: the program
    // stays at its path until the new one replaces it in one step.
    const char* op = "link";
    for (int attempt = 0;; ++attempt) {
      std::string old = target + ".old-" + RandToken();
      err = env.Link(target, old);
      if (err == 0) {
        rec.old = std::move(old);
        break;
      }
      if (err == EEXIST && attempt < 4) continue;
      if (err == EEXIST) break;
      // A file system without hard links: move it aside instead.
      op = "rename";
      err = env.RenameNoReplace(target, old);
      if (err == EINVAL || err == ENOSYS) err = env.Rename(target, old);
      if (err == 0) rec.old = std::move(old);
      break;
    }
    if (rec.old.empty()) {
      return errs::Fail(errs::Error::Wrap("重命名旧文件 " + target + " 失败", SysError(op, err)));
    }
  }
  if (err = env.Rename(new_file, target); err != 0) {
    return errs::Fail(errs::Error::Wrap("写入新文件 " + target + " 失败", SysError("rename", err)));
  }
  rec.placed = true;
  return {};
}

std::vector<std::string> Rollback(platform::Env& env, const std::vector<SwappedFile>& records) {
  std::vector<std::string> failed;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const SwappedFile& rec = *it;
    if (rec.old.empty()) {
      if (!rec.placed) continue;
      // A program the installation did not have before.
      if (int err = env.Remove(rec.target); err != 0 && err != ENOENT) {
        failed.push_back(fmt::format("删除 {} 失败: {}", rec.target, std::strerror(err)));
      }
      continue;
    }
    platform::FileInfo kept, now;
    if (!rec.placed && env.Stat(rec.old, kept, false) == 0 && env.Stat(rec.target, now, false) == 0 &&
        kept.dev == now.dev && kept.ino == now.ino) {
      // The old file never left its path: only the second name goes (a
      // rename between two names of one file would do nothing).
      env.Remove(rec.old);
      continue;
    }
    if (int err = env.Rename(rec.old, rec.target); err != 0) {
      failed.push_back(fmt::format("把 {} 放回 {} 失败: {}", rec.old, rec.target, std::strerror(err)));
    }
  }
  return failed;
}

errs::Status Download(const kit::Context& ctx, const std::string& url, const std::string& dest, int64_t max_bytes,
                      platform::Env& env) {
  auto stream = OpenChecked(ctx, url, std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout),
                            max_bytes);
  const auto too_large = [&] { return errs::Fail(errs::Errorf("下载升级包失败: 升级包超过 {} 字节", max_bytes)); };
  if (!stream && errs::Is(stream.error(), httpclient::kResponseTooLarge)) return too_large();
  if (!stream) return errs::Fail(errs::Error::Wrap("下载升级包失败", stream.error()));
  auto& s = **stream;
  if (s.status() != 200) return errs::Fail(errs::Errorf("下载升级包失败: HTTP {}", s.status()));
  if (std::string length = s.headers().Get("Content-Length"); !length.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > max_bytes)) return too_large();
  }
  platform::UniqueFd fd;
  if (int err = env.Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600, fd); err != 0) {
    return errs::Fail(SysError("open " + dest, err));
  }
  int64_t total = 0;
  for (;;) {
    auto piece = s.Next();
    if (!piece) {
      if (errs::Is(piece.error(), httpclient::kResponseTooLarge)) return too_large();
      return errs::Fail(errs::Error::Wrap("下载升级包失败", piece.error()));
    }
    if (piece->empty()) break;
    total += static_cast<int64_t>(piece->size());
    if (total > max_bytes) return too_large();
    if (int err = env.WriteAll(fd.get(), dest, *piece); err != 0) {
      return errs::Fail(errs::Error::Wrap("写入升级包失败", SysError("write " + dest, err)));
    }
  }
  if (int err = env.Sync(fd.get(), dest); err != 0) {
    return errs::Fail(errs::Error::Wrap("写入升级包失败", SysError("sync " + dest, err)));
  }
  return {};
}

errs::Status StartsAndEnds(const kit::Context& ctx, const std::string& program) {
  auto [run_ctx, cancel] = kit::WithTimeout(ctx, kStartCheckTimeout);
  platform::Command cmd;
  cmd.argv = {program, "version"};
  cmd.output_cap = 4096;
  auto r = platform::Run(run_ctx, cmd);
  cancel();
  if (auto err = ctx.Err()) return errs::Fail(*err);
  const std::string what = program + " version";
  if (!r) return errs::Fail(errs::Error::Wrap(what, r.error()));
  if (r->Success()) return {};
  std::string why;
  if (r->timed_out) {
    why = fmt::format("{} 秒内没有结束", kStartCheckTimeout.count());
  } else if (r->term_signal != 0) {
    why = fmt::format("被信号 {} 终止", r->term_signal);
  } else {
    why = fmt::format("退出状态 {}", r->exit_code);
  }
  // Its first words of complaint ("error while loading shared libraries: ..."), cut short.
  const std::string_view err = textutil::TrimSpace(r->err);
  if (!err.empty()) why += "：" + textutil::TruncateBytesUTF8(std::string(err.substr(0, err.find('\n'))), 200);
  return errs::Fail(errs::Errorf("{}: {}", what, why));
}

errs::Status VerifySHA256(const std::string& file, const std::string& expected, platform::Env& env) {
  const std::string want(textutil::TrimSpace(expected));
  if (want.empty()) return errs::Fail("升级清单没有给出升级包的 sha256 校验值，拒绝安装");
  platform::UniqueFd fd;
  if (int err = env.Open(file, O_RDONLY | O_CLOEXEC, 0, fd); err != 0) return errs::Fail(SysError("open " + file, err));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return errs::Fail("sha256: init failed");
  std::vector<char> buf(1 << 16);
  for (;;) {
    size_t got = 0;
    if (int err = env.ReadSome(fd.get(), file, buf.data(), buf.size(), got); err != 0) {
      return errs::Fail(SysError("read " + file, err));
    }
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string actual = HexDigest(digest, len);
  if (textutil::ToLowerASCII(want) != actual) {
    return errs::Fail(errs::Errorf("升级包校验失败: sha256 期望 {} 实际 {}", want, actual));
  }
  return {};
}

UpgradeLock& UpgradeLock::operator=(UpgradeLock&& other) noexcept {
  if (this != &other) {
    Release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

errs::Result<UpgradeLock> UpgradeLock::Acquire(const std::string& executable) {
  fs::path dir = fs::path(executable).parent_path();
  if (dir.empty()) dir = ".";
  const std::string path = (dir / kLockName).string();
  // A holder that finishes removes the file while it still holds the lock;
  // whoever locked that removed file meanwhile holds nothing and must look
  // again at what the path names now.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto taken = platform::FileLock::TryAcquire(path);
    if (!taken) return errs::Fail(errs::Error::Wrap("创建升级锁失败", taken.error()));
    if (!*taken) return errs::Fail(errs::Error::Of(kUpgradeBusy));
    if (!(*taken)->StillAt()) continue;
    UpgradeLock lock(std::move(**taken));
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    nlohmann::ordered_json info = {
        {"pid", static_cast<int64_t>(::getpid())},
        {"host", std::string(host)},
        {"start_at", textutil::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/true)},
    };
    // Written in place: replacing the file would leave the lock on a file
    // nobody opens any more. The content is only informative.
    platform::UniqueFd fd;
    if (platform::RealEnv().Open(path, O_WRONLY | O_TRUNC | O_CLOEXEC, 0, fd) == 0) {
      platform::RealEnv().WriteAll(fd.get(), path, info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return lock;
  }
  return errs::Fail(errs::Error::Of(kUpgradeBusy));
}

void UpgradeLock::Release() {
  if (!lock_.held()) return;
  // Removed while still held, so nobody takes a lock on a file about to go.
  platform::RealEnv().Remove(lock_.path());
  lock_.Unlock();
}

}  // namespace detail
}  // namespace pelmo::selfupdate
