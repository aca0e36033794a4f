/*
 * Runs updates end to end against a scratch installation and a local server, and holds them to one
 * rule: afterwards the folder is either fully updated or exactly what it was. The Update fixture
 * writes old programs, Publish puts a package and its manifest on the server, Opts points an
 * update at both, and Installed reads the folder back for comparison as a whole, so a leftover
 * file fails a test just as a wrong program does. Failures come from the table rows themselves,
 * from a FaultEnv that makes chosen file operations fail, or from a stubbed start check. The tests
 * after the fixture's own call the single steps (StartsAndEnds, VerifySHA256, Download) directly.
 */
#include "pkg/selfupdate/apply.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "pkg/platform/fault_env.h"
#include "pkg/selfupdate/test_update.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::selfupdate {
namespace {
namespace fs = std::filesystem;
using testing::Files;
using testing::Snapshot;
using State = std::map<std::string, std::string>;

// Keys are paths inside the zip, values the file texts. The "new" and "old" texts are what lets a
// folder comparison tell which version stands at a path.
const Files kFullPackage = {{"pelmo", "new pelmo"}, {"mnemor", "new mnemor"}, {"tessmux", "new tessmux"}};
// Both the starting state and the expected state after a refused or rolled-back update.
const State kInstalled = {{"pelmo", "old pelmo"}, {"mnemor", "old mnemor"}, {"tessmux", "old tessmux"}};
// The packages here hold texts, not programs: a main program with this text
// is one that does not start (the real check is tested on its own below).
const std::string kCannotStart = "cannot start";

// An installation (pelmo, mnemor and tessmux in a scratch folder) and an
// update server publishing one package for it.
class Update : public ::testing::Test {
 protected:
  Update() : dir_("update") {
    for (const auto& [name, content] : kInstalled) testkit::WriteFile(dir_ / name, content);
  }

  // Publishes a manifest of version `version` whose entry is `entry` (url and
  // sha256 filled in for the package files when left empty).
  void Publish(const Files& package, PlatformEntry entry = {}, const std::string& version = "0.2.0") {
    // The digest below is taken from these same bytes, so a package published with an empty sha256
    // verifies. A changed package has to go through Publish again, or its manifest would carry the
    // earlier digest.
    const std::string zip = testing::ZipBytes(package);
    server_.Put("/p.zip", zip);
    if (entry.url.empty()) entry.url = server_.URL("/p.zip");
    if (entry.version.empty()) entry.version = version;
    // An empty sha256 already means "fill in the right one", so "-" is the mark for a manifest
    // that really has an empty digest.
    if (entry.sha256 == "-") {
      entry.sha256.clear();
    } else if (entry.sha256.empty()) {
      entry.sha256 = testing::Sha256Hex(zip);
    }
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // hence the nesting: "platforms" is an object with the one key PlatformKey(), whose value is
    // an object again. An entry without a filename is written as "filename": "", which has to
    // behave like none given.
    nlohmann::json m = {{"version", version},
                        {"notes", "fixes"},
                        {"platforms",
                         {{std::string(PlatformKey()),
                           {{"url", entry.url}, {"filename", entry.filename}, {"version", entry.version},
                            {"sha256", entry.sha256}}}}}};
    server_.Put("/m.json", m.dump());
  }

  // Executable must be set: left empty, the update would look up the running program, here the
  // test binary, and work in its folder. The zero StartDelay lets StartupMaintenance check at
  // once. Both callbacks hold this fixture's address, so the Options must not be used after the
  // fixture is gone.
  Options Opts(const std::string& current = "0.1.0") {
    Options o;
    o.ManifestURL = server_.URL("/m.json");
    o.CurrentVersion = current;
    o.Executable = dir_ / "pelmo";
    o.StartDelay = std::chrono::milliseconds(0);
    o.Logf = [this](const std::string& msg) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(msg);
    };
    // Stands in for running the program: it reads what lies at the main program's path at the
    // moment of the call. The recorded text therefore also shows whether the check came after the
    // swap, since before it the text would be "old pelmo".
    o.StartCheck = [this](const kit::Context&, const std::string& program) -> errs::Status {
      std::string text = testkit::ReadFile(program);
      std::lock_guard<std::mutex> lock(log_mu_);
      started_.push_back(text);
      if (text == kCannotStart) return errs::Fail(program + " version: 退出状态 1");
      return {};
    };
    return o;
  }

  // The installation's files, the moved-aside ones as "<name>.old-*".
  State Installed() {
    // Directories appear in the snapshot with a trailing slash and an empty text, as in
    // "tessmux/".
    State out;
    for (const auto& [path, content] : Snapshot(dir_.path())) {
      std::string name = path;
      std::smatch m;
      // The random token would make every expected state different, so "pelmo.old-0123456789ab" is
      // listed as "pelmo.old-*". Only exactly 12 lower-case hex digits are folded; a token of
      // another shape keeps its full name and fails the comparison. Two kept copies of one program
      // would fall on the same key, which is why tests that update repeatedly rebuild the folder
      // first.
      static const std::regex old(R"((.*)\.old-[0-9a-f]{12})");
      if (std::regex_match(name, m, old)) name = m[1].str() + ".old-*";
      out[name] = content;
    }
    return out;
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  testkit::TempDir dir_;
  testing::UpdateServer server_;
  // Guards log_ and started_, both written from inside the update's callbacks.
  std::mutex log_mu_;
  // Tables clear it before each row, so that a row's comparison sees only its own messages.
  std::vector<std::string> log_;
  std::vector<std::string> started_;  // what the start check found at the main program's path
};

// The plain successful update, from an older version to a newer one with all three programs
// present.
TEST_F(Update, SwapsEveryProgramAndKeepsTheOldOnes) {
  Publish(kFullPackage);
  auto [r, st] = CheckAndApply(kit::Context::Background(), Opts());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(r.Checked);
  EXPECT_TRUE(r.Applied);
  EXPECT_EQ(r.FromVer, "0.1.0");
  EXPECT_EQ(r.ToVer, "0.2.0");
  EXPECT_EQ(r.Notes, "fixes");
  EXPECT_EQ(Installed(), (State{{"pelmo", "new pelmo"},
                                {"mnemor", "new mnemor"},
                                {"tessmux", "new tessmux"},
                                {"pelmo.old-*", "old pelmo"},
                                {"mnemor.old-*", "old mnemor"},
                                {"tessmux.old-*", "old tessmux"}}))
      << "no lock file, no temporary directory left";
  EXPECT_EQ(Log(), (std::vector<std::string>{"发现新版本 0.2.0（当前 0.1.0），开始下载升级…",
                                             "升级完成：0.1.0 → 0.2.0（重启后生效）"}));
  // The stubbed start check only reads the file, so it would pass a program without execute
  // permission; the mode bits are checked here instead.
  EXPECT_EQ(testkit::FileMode(dir_ / "pelmo") & 0111, 0111);
  // Exactly one entry: the main program is the only one started, and only once.
  EXPECT_EQ(started_, std::vector<std::string>{"new pelmo"}) << "the new program is started where it was put";
}

// Each row is an update that must change nothing beside the executable.
TEST_F(Update, RefusalsChangeNothing) {
  // The main program is the one a package cannot do without; a package holding only mnemor must be
  // refused before mnemor is swapped.
  const Files no_main = {{"mnemor", "new mnemor"}};
  struct Case {
    std::string name;
    Files package;
    PlatformEntry entry;
    // Applied after Opts, so it overrides the defaults. The row with "v0.10" needs versions
    // compared part by part as numbers, with the leading "v" ignored: 10 is greater than 2, so
    // 0.2.0 is not newer, while a comparison as text would put "0.10" before "0.2".
    std::function<void(Options&)> adjust;
    std::string want_err;   // prefix; empty: succeeds without applying
    std::string want_log;   // the last progress message, when one is expected
    // Pins how early the refusal comes. The version, the filename and the address are judged
    // before any download; the digest, the sizes and the package's contents can only be judged
    // after the request for it. For the package missing on the server it is false because only
    // requests for /p.zip are counted, and that row asks for /gone.zip.
    bool package_fetched;
  } cases[] = {
      {"same version", kFullPackage, {}, [](Options& o) { o.CurrentVersion = "0.2.0"; }, "",
       "已是最新版本 0.2.0，无需升级", false},
      {"newer running version", kFullPackage, {}, [](Options& o) { o.CurrentVersion = "v0.10"; }, "",
       "已是最新版本 v0.10，无需升级", false},
      {"development build without force", kFullPackage, {}, [](Options& o) { o.CurrentVersion = ""; }, "",
       "当前是开发版本 dev，不自动替换（最新版本 0.2.0）；要替换请运行 pelmo upgrade --force", false},
      {"dev build without force", kFullPackage, {}, [](Options& o) { o.CurrentVersion = "dev"; }, "",
       "当前是开发版本 dev，不自动替换（最新版本 0.2.0）；要替换请运行 pelmo upgrade --force", false},
      {"empty digest", kFullPackage, {.sha256 = "-"}, nullptr, "升级清单没有给出升级包的 sha256 校验值，拒绝安装", "",
       true},
      {"blank digest", kFullPackage, {.sha256 = " \t"}, nullptr, "升级清单没有给出升级包的 sha256 校验值，拒绝安装", "",
       true},
      {"wrong digest", kFullPackage, {.sha256 = std::string(64, 'a')}, nullptr,
       "升级包校验失败: sha256 期望 " + std::string(64, 'a') + " 实际 ", "", true},
      {"package without the main program", no_main, {}, nullptr, "升级包内缺少 \"pelmo\"", "", true},
      {"filename with a directory", kFullPackage, {.filename = "../pelmo"}, nullptr,
       "升级清单的 filename \"../pelmo\" 不是文件名", "", false},
      {"package over its cap", kFullPackage, {}, [](Options& o) { o.MaxPackageBytes = 100; },
       "下载升级包失败: 升级包超过 100 字节", "", true},
      {"entry over its cap", kFullPackage, {}, [](Options& o) { o.Unzip.max_entry_bytes = 5; },
       "升级包内 \"pelmo\" 超过 5 字节", "", true},
      {"package on plain http elsewhere", kFullPackage, {.url = "http://updates.invalid/p.zip"}, nullptr,
       "拒绝升级地址 http://updates.invalid/p.zip：只接受 https://（http:// 仅限本机回环地址）", "", false},
      {"package missing on the server", kFullPackage, {.url = "-"}, nullptr, "下载升级包失败: HTTP 404", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A url that is not empty is left alone by Publish, so the manifest then names a path the
    // server does not have.
    if (c.entry.url == "-") c.entry.url = server_.URL("/gone.zip");
    Publish(c.package, c.entry);
    // The server's counts go on growing from row to row, so only the difference belongs to this
    // row.
    const int fetched_before = server_.Hits("/p.zip");
    Options o = Opts();
    if (c.adjust) c.adjust(o);
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.clear();
    }
    auto [r, st] = CheckAndApply(kit::Context::Background(), o);
    EXPECT_FALSE(r.Applied);
    // Even a refused update reports Checked, because the manifest was read and had an entry for
    // this platform; the result is filled in also when an error comes with it.
    EXPECT_TRUE(r.Checked);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // rfind with position 0 matches only at the very start, which makes this a prefix test. The
      // wrong-digest row needs it: its message ends with the package's actual digest, which the
      // table does not spell out.
      EXPECT_EQ(st.error().Text().rfind(c.want_err, 0), 0u) << st.error().Text();
    }
    if (!c.want_log.empty()) {
      ASSERT_FALSE(Log().empty());
      EXPECT_EQ(Log().back(), c.want_log);
    }
    EXPECT_EQ(server_.Hits("/p.zip") > fetched_before, c.package_fetched);
    // The folder is not rebuilt between rows, so this is also what the next row starts from.
    EXPECT_EQ(Installed(), kInstalled);
  }
}

// What Force replaces, and how the package's layout decides which files change. Programs are found
// by their file name in whatever subdirectory they lie, other files such as README are not
// installed, and an optional program missing from the package keeps its installed version. With
// the filename "pelmo-next" the new file goes beside the untouched "pelmo" and leaves no ".old-"
// file, as nothing stood at its path.
TEST_F(Update, ForceAndPackageShapes) {
  struct Case {
    std::string name;
    Files package;
    PlatformEntry entry;
    std::string current;
    State want;
  } cases[] = {
      {"force replaces the same version", kFullPackage, {.sha256 = ""}, "0.2.0",
       {{"pelmo", "new pelmo"}, {"mnemor", "new mnemor"}, {"tessmux", "new tessmux"},
        {"pelmo.old-*", "old pelmo"}, {"mnemor.old-*", "old mnemor"}, {"tessmux.old-*", "old tessmux"}}},
      {"force replaces a development build", {{"pelmo", "new pelmo"}}, {}, "",
       {{"pelmo", "new pelmo"}, {"mnemor", "old mnemor"}, {"tessmux", "old tessmux"}, {"pelmo.old-*", "old pelmo"}}},
      {"files in a subdirectory and an upper-case digest", {{"dist/bin/pelmo", "new pelmo"}, {"dist/README", "r"}},
       {.sha256 = "UPPER"}, "0.1.0",
       {{"pelmo", "new pelmo"}, {"mnemor", "old mnemor"}, {"tessmux", "old tessmux"}, {"pelmo.old-*", "old pelmo"}}},
      {"another main program name", {{"pelmo-next", "next"}}, {.filename = "pelmo-next"}, "0.1.0",
       {{"pelmo", "old pelmo"}, {"pelmo-next", "next"}, {"mnemor", "old mnemor"}, {"tessmux", "old tessmux"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row here succeeds and changes the folder, so the next has to start from a fresh
    // installation.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (const auto& [name, content] : kInstalled) testkit::WriteFile(dir_ / name, content);
    if (c.entry.sha256 == "UPPER") {
      // Publish builds the zip a second time, so this relies on ZipBytes giving the same bytes for
      // the same files. The added space and newline check that surrounding white space is ignored
      // along with the letter case.
      c.entry.sha256 = " " + testing::Sha256Hex(testing::ZipBytes(c.package)) + "\n";
      // toupper is undefined for negative values, hence the step through unsigned char.
      for (auto& ch : c.entry.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Publish(c.package, c.entry);
    Options o = Opts(c.current);
    o.Force = true;
    auto [r, st] = CheckAndApply(kit::Context::Background(), o);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(r.Applied);
    EXPECT_EQ(Installed(), c.want);
  }
}

// A later program that cannot be swapped puts the earlier ones back.
TEST_F(Update, PartialUpdateIsRolledBackWhole) {
  // All rows use the same good package; what differs is the point where the swaps, made in the
  // order pelmo, mnemor, tessmux, come to a stop.
  Publish(kFullPackage);
  struct Case {
    std::string name;
    // A rename fault is matched by the path renamed to. Where tessmux's old file is to be kept,
    // the link and the rename both have to fail: with only the link failing, the swap would fall
    // back to the rename and succeed. That is also why the expected error there speaks of a
    // rename.
    std::function<void(platform::FaultEnv&)> fault;
    // Changes the real folder before the update. Without mnemor in it, mnemor's swap has no old
    // file to record, so undoing it means removing the new file rather than putting one back.
    std::function<void()> prepare;
    std::string want_err;  // prefix
    State want;
  } cases[] = {
      {"the daemon's new file cannot be put in place",
       [&](platform::FaultEnv& env) {
         env.Add({.op = platform::EnvOp::kRename, .path = dir_ / "mnemor", .err = EIO});
       },
       nullptr, "写入新文件 " + (dir_ / "mnemor") + " 失败: rename: Input/output error", kInstalled},
      {"tessmux's old file cannot be kept",
       [&](platform::FaultEnv& env) {
         env.Add({.op = platform::EnvOp::kLink, .path = dir_ / "tessmux.old-*", .err = EIO});
         env.Add({.op = platform::EnvOp::kRename, .path = dir_ / "tessmux.old-*", .err = EIO});
       },
       nullptr, "重命名旧文件 " + (dir_ / "tessmux") + " 失败: rename: Input/output error", kInstalled},
      {"a directory where tessmux should be", nullptr,
       [&] {
         fs::remove(dir_ / "tessmux");
         fs::create_directories(dir_ / "tessmux/inside");
       },
       "替换 " + (dir_ / "tessmux") + " 失败: 不是普通文件",
       {{"pelmo", "old pelmo"}, {"mnemor", "old mnemor"}, {"tessmux/", ""}, {"tessmux/inside/", ""}}},
      {"a program the installation did not have goes again", [&](platform::FaultEnv& env) {
         env.Add({.op = platform::EnvOp::kRename, .path = dir_ / "tessmux", .err = EIO});
       },
       [&] { fs::remove(dir_ / "mnemor"); },
       "写入新文件 " + (dir_ / "tessmux") + " 失败", {{"pelmo", "old pelmo"}, {"tessmux", "old tessmux"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (const auto& [name, content] : kInstalled) testkit::WriteFile(dir_ / name, content);
    // Runs after the rebuild, which would otherwise undo its changes.
    if (c.prepare) c.prepare();
    // A new one for each row, so that a fault left unused does not strike in the next.
    platform::FaultEnv env;
    if (c.fault) c.fault(env);
    Options o = Opts();
    o.Files = &env;
    auto [r, st] = CheckAndApply(kit::Context::Background(), o);
    EXPECT_FALSE(r.Applied);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind(c.want_err, 0), 0u) << st.error().Text();
    EXPECT_EQ(Installed(), c.want) << "pelmo and mnemor back at the old version, nothing left over";
  }
}

// A process that ends while its background update swaps (a REPL left at
// that moment) waits for the swaps: the installation is whole afterwards,
// never pelmo new and mnemor old.
TEST_F(Update, ExitWaitsForTheSwapsToEnd) {
  // The fast style only forks, so the child carries on with this fixture's folder and server
  // address and the parent can inspect the folder afterwards. The threadsafe style would run the
  // test again from its start in a new process, with a scratch folder of its own, and the parent's
  // would stay unchanged.
  GTEST_FLAG_SET(death_test_style, "fast");
  Publish(kFullPackage);
  // An err of 0 with hold makes the rename pause and then go through. The release comes from a
  // second thread so that std::exit can already be waiting when the swaps go on. It has to be
  // std::exit, which runs the exit handlers; std::_Exit skips them and serves only to report, with
  // code 3, that the pause was never reached. The environment and threads are left undeleted on
  // purpose: destroying a thread that is still joinable ends the process through std::terminate.
  EXPECT_EXIT(
      {
        // In the child: the update stops just before mnemor's new file goes
        // in place, and the process exits while it is let go.
        auto* env = new platform::FaultEnv;
        const int held =
            env->Add({.op = platform::EnvOp::kRename, .path = dir_ / "mnemor", .err = 0, .hold = true});
        Options o = Opts();
        o.Files = env;
        o.Logf = nullptr;
        new std::thread([o] { CheckAndApply(kit::Context::Background(), o); });
        if (!env->WaitHeld(held)) std::_Exit(3);
        new std::thread([env, held] { env->Release(held); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The download folder and the lock file may outlive an exit; the next
  // start clears the one, the next update takes the other.
  State programs;
  for (const auto& [name, content] : Installed()) {
    // Leaves out ".pelmo-upgrade.lock" and ".pelmo-upgrade-tmp-<token>", whose removal the exit
    // need not wait for.
    if (name.front() != '.') programs[name] = content;
  }
  EXPECT_EQ(programs, (State{{"pelmo", "new pelmo"},
                                {"mnemor", "new mnemor"},
                                {"tessmux", "new tessmux"},
                                {"pelmo.old-*", "old pelmo"},
                                {"mnemor.old-*", "old mnemor"},
                                {"tessmux.old-*", "old tessmux"}}));
}

// Two faults in sequence: mnemor's failure starts the rollback, and the rollback then fails in its
// turn. The first rename onto pelmo is the swap itself and has to pass, hence skip = 1; the second
// is the old file going back, and that one gets EROFS.
TEST_F(Update, RollbackThatCannotFinishIsReported) {
  Publish(kFullPackage);
  platform::FaultEnv env;
  env.Add({.op = platform::EnvOp::kRename, .path = dir_ / "mnemor", .err = EIO});
  // Putting pelmo's old file back fails too.
  env.Add({.op = platform::EnvOp::kRename, .path = dir_ / "pelmo", .skip = 1, .err = EROFS});
  Options o = Opts();
  o.Files = &env;
  auto [r, st] = CheckAndApply(kit::Context::Background(), o);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  // The kept file's random token stands between the two pieces, so they are looked for separately.
  // The closing bracket in the second shows that the rollback's failure is enclosed in the
  // update's own error, not given instead of it.
  EXPECT_NE(text.find("（回滚未完成：把 " + (dir_ / "pelmo.old-")), std::string::npos) << text;
  EXPECT_NE(text.find("失败: Read-only file system）"), std::string::npos) << text;
}

// Every link fails with EPERM, as on a file system without hard links, so the old file can only be
// kept by renaming it aside. The steps are called directly, without a download or lock.
TEST_F(Update, SwapFallsBackToRenameWithoutHardLinks) {
  testkit::WriteFile(dir_ / "new", "fresh");
  platform::FaultEnv env;
  env.Add({.op = platform::EnvOp::kLink, .times = platform::Fault::kAlways, .err = EPERM});
  detail::SwappedFile rec;
  auto st = detail::SwapInPlace(env, dir_ / "new", dir_ / "pelmo", rec);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(rec.placed);
  EXPECT_EQ(testkit::ReadFile(rec.old), "old pelmo");
  EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "fresh");
  // Undoing takes a rename only, so it works while links still fail. The folder then equals the
  // installed state with no "new" in it, because the swap moved that file rather than copying it.
  EXPECT_TRUE(detail::Rollback(env, {rec}).empty());
  EXPECT_EQ(Installed(), kInstalled);
}

// Both takers live in this one process, so the lock has to conflict between two openings of the
// file. POSIX record locks belong to the process and would let the second taker through.
TEST_F(Update, LockExcludesASecondUpdate) {
  Publish(kFullPackage);
  auto held = detail::UpgradeLock::Acquire(dir_ / "pelmo");
  ASSERT_TRUE(held) << held.error().Text();
  const std::string info = testkit::ReadFile(dir_ / ".pelmo-upgrade.lock");
  // Doubled braces are fmt's escape for a single one: "\d{{4}}" reaches the regex as "\d{4}", and
  // the lone "{}" receives this process's id.
  EXPECT_TRUE(std::regex_match(info, std::regex(fmt::format(
                                         R"(\{{"pid":{},"host":"[^"]*","start_at":"\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}})",
                                         ::getpid()))))
      << info;

  auto [r, st] = CheckAndApply(kit::Context::Background(), Opts());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), kUpgradeBusy));
  EXPECT_EQ(st.error().Text(), "另一个升级进程正在运行");
  // The lock is taken before the package is requested, so a process that finds it busy downloads
  // nothing.
  EXPECT_EQ(server_.Hits("/p.zip"), 0);
  // The background check keeps the busy lock to itself.
  Options bg = Opts();
  StartupMaintenance(kit::Context::Background(), true, bg);
  // Covers the direct call above as well: an update that does not get the lock must not have
  // announced a new version first.
  EXPECT_EQ(Log(), std::vector<std::string>{});

  held->Release();
  EXPECT_FALSE(fs::exists(dir_ / ".pelmo-upgrade.lock"));
  // A lock file nobody holds (its holder crashed) is no obstacle.
  testkit::WriteFile(dir_ / ".pelmo-upgrade.lock", R"({"pid":1,"host":"gone","start_at":"2026-01-01T00:00:00Z"})");
  // What counts is the kernel's lock, not that the file exists or what it says, so a leftover file
  // needs no cleaning up by hand.
  auto [r2, st2] = CheckAndApply(kit::Context::Background(), Opts());
  ASSERT_TRUE(st2) << st2.error().Text();
  EXPECT_TRUE(r2.Applied);
  EXPECT_FALSE(fs::exists(dir_ / ".pelmo-upgrade.lock"));
}

// Many takers at once, each releasing (and removing the file) at once: never
// two holders, which a remove-then-create takeover of a stale file allows.
TEST_F(Update, LockHasOneHolderUnderContention) {
  // holders is the number of threads inside the lock right now, most the highest number ever seen,
  // and taken the successful attempts out of 8 * 300 = 2400.
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto lock = detail::UpgradeLock::Acquire(dir_ / "pelmo");
        if (!lock) {
          EXPECT_TRUE(errs::Is(lock.error(), kUpgradeBusy)) << lock.error().Text();
          // A busy lock uses up the attempt; there is no retry, so the threads end after a fixed
          // number of tries.
          continue;
        }
        int now = ++holders;
        int seen = most.load();
        // Raises most to now without losing a higher value from another thread: a failed exchange
        // reloads seen, and the loop ends once seen is no longer below now. With two holders at
        // once, now is 2 against a stored 1, so 2 is stored and the check after the join fails.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        // Must come before Release. The other way round, the next holder could count itself in
        // while this thread is still counted, showing 2 holders where there was one.
        --holders;
        lock->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(fs::exists(dir_ / ".pelmo-upgrade.lock"));
}

// The rows that are switched off, have no address or run a development build must neither contact
// the server nor log anything. Only the last row changes the installation; the folder is not
// rebuilt here, and nothing after it looks at the programs.
TEST_F(Update, StartupMaintenance) {
  Publish(kFullPackage);
  struct Case {
    std::string name;
    bool auto_check;
    std::function<void(Options&)> adjust;
    // Counts /m.json only. The row with the missing manifest does reach the server, but under
    // /none.json, so its count is 0 and its log line is what shows the request.
    int want_manifest_hits;
    std::vector<std::string> want_log;
  } cases[] = {
      {"switched off", false, nullptr, 0, {}},
      {"no manifest address", true, [](Options& o) { o.ManifestURL.clear(); }, 0, {}},
      {"development build", true, [](Options& o) { o.CurrentVersion = "dev"; }, 0, {}},
      {"empty version", true, [](Options& o) { o.CurrentVersion = ""; }, 0, {}},
      {"manifest missing", true, [&](Options& o) { o.ManifestURL = server_.URL("/none.json"); }, 0,
       {"后台升级检查失败：拉取升级清单失败: HTTP 404"}},
      {"up to date", true, [](Options& o) { o.CurrentVersion = "0.2.0"; }, 1, {"已是最新版本 0.2.0，无需升级"}},
      {"release build", true, nullptr, 1,
       {"发现新版本 0.2.0（当前 0.1.0），开始下载升级…", "升级完成：0.1.0 → 0.2.0（重启后生效）",
        "已在后台升级到 0.2.0，重启 pelmo 生效"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_.Hits("/m.json");
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.clear();
    }
    Options o = Opts();
    if (c.adjust) c.adjust(o);
    StartupMaintenance(kit::Context::Background(), c.auto_check, o);
    EXPECT_EQ(server_.Hits("/m.json") - before, c.want_manifest_hits);
    EXPECT_EQ(Log(), c.want_log);
  }

  // A process that ends during the wait contacts nothing.
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  Options o = Opts();
  // Long enough that the call can only return in time because the cancellation ended the wait.
  o.StartDelay = std::chrono::hours(1);
  const int before = server_.Hits("/m.json");
  // The cancel may come before the wait begins or during it; either way the call has to return
  // before the manifest is requested.
  std::thread ender([cancel = cancel] { cancel(); });
  StartupMaintenance(ctx, true, o);
  ender.join();
  EXPECT_EQ(server_.Hits("/m.json"), before);
}

// A new main program that does not start is no success, on the command's
// path and the background one alike: every program is put back, nothing
// says the update was made, and the error says why.
TEST_F(Update, ANewProgramThatDoesNotStartIsRolledBack) {
  // The package is sound and its digest matches, so all three swaps succeed and only the start
  // check, which comes after them, turns the update down.
  Publish({{"pelmo", kCannotStart}, {"mnemor", "new mnemor"}, {"tessmux", "new tessmux"}});
  auto [r, st] = CheckAndApply(kit::Context::Background(), Opts());
  ASSERT_FALSE(st);
  EXPECT_FALSE(r.Applied);
  EXPECT_EQ(st.error().Text(),
            "新版本无法启动，已恢复升级前的程序：" + (dir_ / "pelmo") + " version: 退出状态 1");
  EXPECT_EQ(Installed(), kInstalled) << "every program is put back, nothing left beside them";
  // Only the message from before the download: the one announcing completion has to wait for the
  // start check's answer.
  EXPECT_EQ(Log(), std::vector<std::string>{"发现新版本 0.2.0（当前 0.1.0），开始下载升级…"});

  log_.clear();
  // Runs on the installation just rolled back, so it also shows that a rolled-back folder can take
  // another update.
  StartupMaintenance(kit::Context::Background(), true, Opts());
  EXPECT_EQ(Log(), (std::vector<std::string>{"发现新版本 0.2.0（当前 0.1.0），开始下载升级…",
                                             "后台升级检查失败：新版本无法启动，已恢复升级前的程序：" +
                                                 (dir_ / "pelmo") + " version: 退出状态 1"}));
  EXPECT_EQ(Installed(), kInstalled);
}

// The real start check, on real files.
TEST(StartsAndEnds, Table) {
  testkit::TempDir dir("start-check");
  const std::string program = dir / "pelmo";
  // The error carries the exit status and the first line of standard error where there is one, as
  // with status 127; a program ended by a signal is reported by the signal's number. The
  // plain-text row needs the file to be executed directly: a shell, or execvp, would try to run it
  // as a script instead of giving the exec format error.
  struct Case {
    const char* name;
    std::string text;  // the program's bytes (made executable)
    std::string want;  // the error after "<program> version: "; empty: it starts
  } cases[] = {
      {"a program that answers", "#!/bin/sh\necho \"pelmo $1\"\n", ""},
      {"a program that fails", "#!/bin/sh\necho 'error while loading shared libraries: libx.so' >&2\nexit 127\n",
       "退出状态 127：error while loading shared libraries: libx.so"},
      {"a program that dies", "#!/bin/sh\nkill -SEGV $$\n", "被信号 11 终止"},
      {"not a program for this machine", "plain text\n", "fork/exec " + program + ": exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(program, c.text);
    // Without an execute bit every row would fail for lack of permission instead of for its own
    // reason.
    fs::permissions(program, fs::perms::owner_all);
    auto st = detail::StartsAndEnds(kit::Context::Background(), program);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), program + " version: " + c.want);
    }
  }

  // A cancelled update has no answer to give: the cancellation, not a verdict.
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // Cancelled before the call, and the program still holds the last row's plain text, which cannot
  // be executed. Getting kCanceled shows that the cancellation takes precedence over the program's
  // own failure.
  cancel();
  auto st = detail::StartsAndEnds(ctx, program);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled)) << st.error().Text();
}

// The digest is that of the text "abc". Dropping its first digit leaves 63, which is refused as an
// ordinary mismatch, with both values in the message; an empty digest has a message of its own.
TEST(VerifySHA256, Table) {
  testkit::TempDir scratch("sha");
  testkit::WriteFile(scratch / "f", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string expected;
    std::string want_err;
  } cases[] = {
      {digest, ""},
      {upper, ""},
      {"  " + digest + "\n", ""},
      {"", "升级清单没有给出升级包的 sha256 校验值，拒绝安装"},
      {digest.substr(1), "升级包校验失败: sha256 期望 " + digest.substr(1) + " 实际 " + digest},
  };
  for (const auto& c : cases) {
    auto st = detail::VerifySHA256(scratch / "f", c.expected, platform::RealEnv());
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << c.expected << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.expected;
      EXPECT_EQ(st.error().Text(), c.want_err);
    }
  }
  // Installed's pattern above, like CleanupStale, relies on exactly this shape.
  EXPECT_TRUE(std::regex_match(detail::RandToken(), std::regex("[0-9a-f]{12}")));
}

// The body is 10 chunks of 100 bytes, 1000 in all. A cap of 999 is passed only by the last chunk,
// while a cap of 1000 lets the same body through, so the limit itself is still allowed.
TEST(Download, SizeCapWithoutALength) {
  testkit::TempDir scratch("download");
  // A chunked body names no length: the cap holds by what arrives.
  httpclient::testing::TestServer server([](httpclient::testing::TestConn& c) {
    if (!c.ReadRequest()) return;
    c.Send(httpclient::testing::ChunkedHead(200));
    for (int i = 0; i < 10; ++i) {
      // Sending fails once the client has given up and closed the connection, which a download
      // over its cap may do before the body ends.
      if (!c.Send(httpclient::testing::Chunk(std::string(100, 'z')))) return;
    }
    c.Send(httpclient::testing::LastChunk());
  });
  auto st = detail::Download(kit::Context::Background(), server.URL("/p.zip"), scratch / "p.zip", 999,
                             platform::RealEnv());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "下载升级包失败: 升级包超过 999 字节");
  // Uses the same destination as the refused download. Exactly 1000 bytes at the end means nothing
  // from the first attempt stayed in front of them.
  auto ok = detail::Download(kit::Context::Background(), server.URL("/p.zip"), scratch / "p.zip", 1000,
                             platform::RealEnv());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(testkit::ReadFile(scratch / "p.zip"), std::string(1000, 'z'));
}

}  // namespace
}  // namespace pelmo::selfupdate
