// Applying an update in place: download the package of this platform beside
// the executable, check its SHA-256 digest, extract it and swap each program
// (pelmo, then mnemor, tessmux and workloom when the package has them), under a lock
// that keeps two processes from updating one installation at once.
//
// A swap keeps the previous file as "<name>.old-<12 hex digits>" (a running
// pelmo or mnemor goes on running from it; the next start's CleanupStale
// removes it) and puts the new file in place with one rename, so the program
// is never missing from its path. An update is all or nothing: when a later
// program cannot be swapped, the ones swapped before it are put back, so
// pelmo and mnemor never end at different versions, also when the process
// exits during the swaps (exit waits for them to end).
//
// An update is told a success only once the new main program has started:
// after the swaps it is run as "<program> version", and one that does not
// end cleanly (not a program for this machine, a damaged file, a missing
// library) is rolled back with the rest, the update then failing.
//
// What the update leaves beside the executable while it runs:
// ".pelmo-upgrade.lock" (the lock) and ".pelmo-upgrade-tmp-<token>" (the
// download and its extraction), both removed when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"
#include "pkg/selfupdate/manifest.h"
#include "pkg/selfupdate/unzip.h"

namespace pelmo::selfupdate {

// Another process holds the installation's update lock.
inline constexpr errs::Sentinel kUpgradeBusy{"另一个升级进程正在运行"};

inline constexpr int64_t kMaxPackageBytes = int64_t{512} << 20;
// The download's whole exchange, body included.
inline constexpr std::chrono::seconds kDownloadTimeout{600};

struct Options {
  // The manifest's address. Empty: there is nothing to check (no update
  // server is built in). The caller takes it from the user's own settings
  // or the command line, never from a project's.
  std::string ManifestURL;
  // The running version; empty (shown as "dev") or "dev" is a development
  // build, which only Force replaces.
  std::string CurrentVersion;
  // Replace the programs even when the manifest's version is not newer (and
  // replace a development build at all).
  bool Force = false;
  // Receives each progress message; empty: silent.
  std::function<void(const std::string&)> Logf;

  // The running executable's path as it was at start (after a swap,
  // /proc/self/exe names the moved-aside file). Empty: looked up now.
  std::string Executable;
  // StartupMaintenance waits this long before it checks.
  std::chrono::milliseconds StartDelay{3000};
  int64_t MaxPackageBytes = kMaxPackageBytes;
  UnzipLimits Unzip;
  // The files the update touches; nullptr: the machine's own.
  platform::Env* Files = nullptr;
  // Starts the freshly swapped-in main program and tells whether it runs;
  // empty: detail::StartsAndEnds.
  std::function<errs::Status(const kit::Context& ctx, const std::string& program)> StartCheck;
};

namespace detail {

// One program's swap.
struct SwappedFile {
  std::string target;  // the path replaced
  std::string old;     // where its previous file is kept; empty when there was none
  bool placed = false;  // the new file stands at target
};

}  // namespace detail

struct UpdateResult {
  bool Checked = false;  // the manifest was read and has an entry for this platform
  bool Applied = false;  // every program of the package was swapped in, and the new main program started
  std::string FromVer;   // Options::CurrentVersion, unchanged
  std::string ToVer;     // the platform entry's version, once Checked
  std::string Notes;     // the manifest's notes, once Checked
  // Once Applied, the swaps in the order made: what RollbackApplied undoes
  // when the new program turns out not to start.
  std::vector<detail::SwappedFile> Swapped;
};

// Reads the manifest and, when its entry should replace the running version
// (or Force is set), installs it. The result is given also with an error.
// Every failure leaves the installation as it was: no program replaced, the
// temporary directory removed, the lock released. A new main program that
// does not start gives "新版本无法启动，已恢复升级前的程序：<why>".
std::pair<UpdateResult, errs::Status> CheckAndApply(const kit::Context& ctx, const Options& opts);

// The start-up check, run to its end on the caller's task: nothing when
// auto_check is off, when no manifest address is set, or for a development
// build; otherwise waits StartDelay (returning when ctx ends first), then
// CheckAndApply. Failures only reach Logf ("后台升级检查失败：<error>"), the
// busy lock not even that; an applied update is announced and never
// restarts the process.
void StartupMaintenance(const kit::Context& ctx, bool auto_check, const Options& opts);

// The programs a package installs, in swap order: the main program (the
// entry's filename, else "pelmo"), then "mnemor", "tessmux" and "workloom",
// the programs that ship beside it. Only the main program is required. Error: a filename that is not a plain file
// name ("升级清单的 filename <quoted> 不是文件名").
errs::Result<std::vector<std::string>> ProgramsToInstall(const PlatformEntry& entry);

// Puts back what an applied update swapped in (result.Swapped), under the
// installation's update lock, so that a new program that cannot even be
// started does not stay installed. Error: kUpgradeBusy, or the swaps that
// could not be undone ("回滚未完成：<what>；…").
errs::Status RollbackApplied(const UpdateResult& result, const std::string& executable,
                             platform::Env& env = platform::RealEnv());

// The steps of an update, for tests.
namespace detail {

// Puts new_file (in the same file system) at target, keeping what was there
// as target + ".old-" + RandToken(). rec says how far it got, also on error:
//   "替换 <target> 失败: 不是普通文件"     target is a directory or a device; nothing changed
//   "重命名旧文件 <target> 失败: <cause>"  the old file could not be kept; nothing changed
//   "写入新文件 <target> 失败: <cause>"    the new file could not be put in place; the old
//                                         file still stands at target
errs::Status SwapInPlace(platform::Env& env, const std::string& new_file, const std::string& target,
                         SwappedFile& rec);

// Undoes swaps, the last first: each kept old file goes back to its target,
// a new file that had no predecessor is removed. Gives what could not be
// undone, one text per failure.
std::vector<std::string> Rollback(platform::Env& env, const std::vector<SwappedFile>& records);

// Downloads url into dest (created or truncated). Refuses an address the
// policy does not allow, a redirect to one, a status other than 200 and a
// body longer than max_bytes (by its Content-Length or by what arrives).
errs::Status Download(const kit::Context& ctx, const std::string& url, const std::string& dest, int64_t max_bytes,
                      platform::Env& env);

// How long a freshly installed program has to answer "version".
inline constexpr std::chrono::seconds kStartCheckTimeout{30};

// Runs "<program> version" with empty input and gives an error unless it
// exits with 0 within kStartCheckTimeout ("<program> version: <why>", with
// the first line it wrote to standard error, if any). An ended ctx gives
// ctx's error.
errs::Status StartsAndEnds(const kit::Context& ctx, const std::string& program);

// Checks the file's SHA-256 against expected (hexadecimal, any case,
// surrounding white space ignored). An empty expected digest is refused.
errs::Status VerifySHA256(const std::string& file, const std::string& expected, platform::Env& env);

// The installation's update lock: an exclusive lock on ".pelmo-upgrade.lock"
// beside the executable, held by the kernel for this process (so a crashed
// holder leaves no lock behind and no takeover race exists). The file holds
// {"pid":..,"host":"..","start_at":"..Z"} for whoever looks. Released, and
// the file removed, by Release or destruction.
class UpgradeLock {
 public:
  UpgradeLock() = default;
  UpgradeLock(UpgradeLock&&) noexcept = default;
  UpgradeLock& operator=(UpgradeLock&&) noexcept;
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;
  ~UpgradeLock() { Release(); }

  // Error: kUpgradeBusy when another holder has it; "创建升级锁失败: <cause>"
  // when the file cannot be opened.
  static errs::Result<UpgradeLock> Acquire(const std::string& executable);
  // Removes the file and lets go; later calls do nothing.
  void Release();
  const std::string& path() const { return lock_.path(); }

 private:
  explicit UpgradeLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// 12 lower-case hexadecimal digits from the random source (from the clock
// when it fails, still 12 digits, so CleanupStale knows the name).
std::string RandToken();

}  // namespace detail
}  // namespace pelmo::selfupdate
