// `pelmo upgrade` as users run it: the real pelmo, copied with mnemor and
// tessmux into a scratch install folder, updates itself from a manifest and a
// ZIP package (made with Python's zipfile) that Python's http.server serves
// on loopback; then restarts into the new program by exec. Also the update
// that cannot finish and is rolled back, and the updates it refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"

namespace {
namespace fs = std::filesystem;
using pelmo::testkit::ReadFile;
using pelmo::testkit::WriteFile;

// Debian's interpreter: another python3 earlier on PATH may lack modules.
constexpr const char* kPython = "/usr/bin/python3";

// Zips name=path pairs (and name->target symbolic links, as zip -y stores
// them) into argv[1] and prints the archive's SHA-256.
constexpr const char* kMakeZip = R"(
import hashlib, stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for spec in sys.argv[2:]:
        if "->" in spec:
            name, target = spec.split("->", 1)
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target)
            continue
        name, path = spec.split("=", 1)
        z.write(path, name)
print(hashlib.sha256(open(sys.argv[1], "rb").read()).hexdigest())
)";

// The "new version" of each program: a script that says who it is, so the
// restart shows which process image runs, with which arguments and
// environment.
std::string NewProgram(const std::string& name) {
  return "#!/bin/sh\necho \"new " + name +
         " ppid=$PPID child=$PELMO_UPGRADE_RESTART_CHILD args=$*\"\n";
}

class Upgrade : public pelmo::e2e::ScratchHome {
 protected:
  Upgrade() : ScratchHome("upgrade-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    if (!fs::exists(kPython)) PELMO_MISSING_PEER() << kPython << " is not installed";
    install_ = root_ / "install";
    served_ = root_ / "served";
    fs::create_directories(install_);
    fs::create_directories(served_);
    Install();
    StartServer();
    if (HasFatalFailure()) return;
    // The new programs, zipped under a folder as release packages often are.
    for (const char* name : {"pelmo", "mnemor", "tessmux"}) {
      WriteFile((root_ / name).string(), NewProgram(name));
      fs::permissions(root_ / name, fs::perms::owner_all);
    }
    Package({"dist/pelmo", "dist/mnemor", "dist/tessmux"});
    Publish("0.2.0", sha256_);
    // The user's own settings name the manifest.
    WriteFile((home_ / ".pelmo" / "config.toml").string(),
              fmt::format("[upgrade]\nmanifest_url = \"{}\"\n", URL("/manifest.json")));
  }

  void TearDown() override {
    if (server_) server_->Terminate(std::chrono::seconds(2));
  }

  // The real programs, copied into the install folder.
  void Install() {
    for (auto [name, from] : {std::pair{"pelmo", PELMO_BIN}, {"mnemor", MNEMOR_BIN}, {"tessmux", TESSMUX_BIN}}) {
      fs::remove_all(install_ / name);
      fs::copy_file(from, install_ / name, fs::copy_options::overwrite_existing);
    }
  }

  void StartServer() {
    const fs::path log_out = root_ / "http.out", log_err = root_ / "http.err";
    pelmo::platform::UniqueFd out(::open(log_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pelmo::platform::UniqueFd err(::open(log_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pelmo::platform::SpawnOptions opts;
    opts.argv = {kPython, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served_.string()};
    opts.out = pelmo::platform::Stdio::Fd(out.get());
    opts.err = pelmo::platform::Stdio::Fd(err.get());
    auto spawned = pelmo::platform::Spawn(opts);
    ASSERT_TRUE(spawned) << spawned.error().Text();
    server_ = std::move(*spawned);
    std::smatch m;
    const std::regex serving(R"(Serving HTTP on \S+ port (\d+))");
    ASSERT_TRUE(pelmo::testkit::Eventually([&] {
      std::string text = ReadFile(log_out.string());
      if (!std::regex_search(text, m, serving)) return false;
      port_ = std::stoi(m[1].str());
      return true;
    })) << ReadFile(log_err.string());
  }

  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Zips the new programs under the given names into served/pkg.zip.
  void Package(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {kPython, "-c", kMakeZip, (served_ / "pkg.zip").string()};
    for (const auto& n : names) {
      argv.push_back(n.find("->") != std::string::npos ? n : n + "=" + (root_ / fs::path(n).filename()).string());
    }
    auto made = pelmo::testkit::RunChild(argv);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Text());
    sha256_ = made->out.substr(0, 64);
  }

  void Publish(const std::string& version, const std::string& sha256, const std::string& file = "manifest.json") {
    nlohmann::json m = {{"version", version},
                        {"notes", "faster starts"},
                        {"platforms",
                         {{"linux_amd64", {{"url", URL("/pkg.zip")}, {"version", version}, {"sha256", sha256}}},
                          {"windows_amd64", nullptr}}}};
    WriteFile((served_ / file).string(), m.dump());
  }

  pelmo::e2e::ProgramOut Pelmo(std::vector<std::string> args) {
    args.insert(args.begin(), (install_ / "pelmo").string());
    return pelmo::e2e::RunToEnd(CommandIn(std::move(args)), std::chrono::seconds(60));
  }

  // The install folder's names, the moved-aside ones as "<name>.old-*".
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_)) {
      std::string name = e.path().filename().string();
      name = std::regex_replace(name, std::regex(R"(\.old-[0-9a-f]{12}$)"), ".old-*");
      out.push_back(name + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string OldFile(const std::string& name) {
    for (const auto& e : fs::directory_iterator(install_)) {
      if (e.path().filename().string().rfind(name + ".old-", 0) == 0) return e.path().string();
    }
    return "";
  }

  // How often the server was asked for path.
  int Requests(const std::string& path) {
    const std::string log = ReadFile((root_ / "http.err").string());
    const std::string needle = "\"GET " + path + " ";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // Which file each program's name holds: a swap puts another file there, a
  // roll-back the very file that was there before. (Cheaper than comparing
  // the contents of a 90 MB pelmo after every step.)
  std::map<std::string, ino_t> Files() {
    std::map<std::string, ino_t> out;
    for (const char* name : {"pelmo", "mnemor", "tessmux"}) {
      struct stat st {};
      out[name] = ::lstat((install_ / name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    return out;
  }

  ino_t FileOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fs::path install_, served_;
  std::unique_ptr<pelmo::platform::Process> server_;
  int port_ = 0;
  std::string sha256_;
};

TEST_F(Upgrade, SwapsEveryProgramThenRestartsInPlace) {
  const auto installed = Files();
  auto check = Pelmo({"upgrade", "--check"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "有新版本可用：dev → 0.2.0\n更新说明：faster starts\n");
  EXPECT_EQ(Requests("/pkg.zip"), 0);

  // A development build is replaced only when asked to be.
  auto dev = Pelmo({"upgrade"});
  EXPECT_EQ(dev.code, 0) << dev.err;
  EXPECT_EQ(dev.out, "当前是开发版本 dev，不自动替换（最新版本 0.2.0）；要替换请运行 pelmo upgrade --force\n");
  EXPECT_EQ(Requests("/pkg.zip"), 0);
  EXPECT_EQ(Files(), installed);

  auto r = Pelmo({"upgrade", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The restarted image is the new pelmo, in this very process (its parent
  // is the test, not the old pelmo), with the same arguments and the marker.
  EXPECT_EQ(r.out, fmt::format("发现新版本 0.2.0（当前 dev），开始下载升级…\n"
                               "升级完成：dev → 0.2.0（重启后生效）\n"
                               "正在重启进入新版本…\n"
                               "new pelmo ppid={} child=1 args=upgrade --force\n",
                               ::getpid()));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"mnemor", "mnemor.old-*", "pelmo", "pelmo.old-*", "tessmux",
                                                 "tessmux.old-*"}))
      << "no lock and no download folder left";
  EXPECT_EQ(ReadFile((install_ / "mnemor").string()), NewProgram("mnemor"));
  EXPECT_EQ(FileOf(OldFile("pelmo")), installed.at("pelmo"));
  EXPECT_EQ(FileOf(OldFile("mnemor")), installed.at("mnemor"));
  EXPECT_EQ(FileOf(OldFile("tessmux")), installed.at("tessmux"));

  // The next start of a real pelmo clears what the update left.
  Install();
  auto next = Pelmo({"version"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(Listing(), (std::vector<std::string>{"mnemor", "pelmo", "tessmux"}));
}

TEST_F(Upgrade, NoRestartLeavesTheOldProcessToFinish) {
  auto r = Pelmo({"upgrade", "--force", "--no-restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("已替换，未重启（--no-restart）。下次启动 pelmo 即为新版本。\n")) << r.out;
  EXPECT_EQ(r.out.find("new pelmo"), std::string::npos);
  EXPECT_EQ(ReadFile((install_ / "pelmo").string()), NewProgram("pelmo"));
}

// tessmux cannot be swapped (a directory stands at its name) after pelmo and
// mnemor were: both are put back, so the installation stays at one version.
TEST_F(Upgrade, AFailedSwapPutsTheEarlierProgramsBack) {
  fs::remove(install_ / "tessmux");
  fs::create_directories(install_ / "tessmux" / "keep");
  const auto installed = Files();
  auto r = Pelmo({"upgrade", "--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "错误：替换 " + (install_ / "tessmux").string() + " 失败: 不是普通文件\n");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"mnemor", "pelmo", "tessmux/"}));
  EXPECT_EQ(Files(), installed) << "pelmo and mnemor are the files they were";
  EXPECT_EQ(Requests("/pkg.zip"), 1);
}

// A new pelmo that does not start must not stay installed, nor be told a
// success: before anything says the update was made (and before the
// restart), the new pelmo is run; when it fails every program is put back
// and the command fails, with or without --no-restart. The new pelmo of the
// last row starts the real one first (a program that clears what it takes
// for an earlier update's leftovers at start) and then fails: the old files
// the roll-back needs are still there.
TEST_F(Upgrade, ANewPelmoThatDoesNotStartIsPutBackBeforeAnySuccessIsTold) {
  const std::string pelmo = (install_ / "pelmo").string();
  const std::string not_a_program = "not a program for this machine\n";
  const std::string fails_after_a_real_start =
      "#!/bin/sh\nfor f in \"$(dirname \"$0\")\"/pelmo.old-*; do \"$f\" version >/dev/null; done\n"
      "echo 'cannot go on' >&2\nexit 3\n";
  const std::string exec_format = "fork/exec " + pelmo + ": exec format error";
  struct Case {
    const char* name;
    std::string program;  // the package's pelmo
    std::vector<std::string> args;
    std::string why;  // what the error says of the new pelmo
  } cases[] = {
      {"not a program, with the restart", not_a_program, {"upgrade", "--force"}, exec_format},
      {"not a program, --no-restart", not_a_program, {"upgrade", "--force", "--no-restart"}, exec_format},
      {"fails after a real start, --no-restart", fails_after_a_real_start, {"upgrade", "--force", "--no-restart"},
       "退出状态 3：cannot go on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile((root_ / "pelmo").string(), c.program);
    fs::permissions(root_ / "pelmo", fs::perms::owner_all);
    Package({"dist/pelmo", "dist/mnemor", "dist/tessmux"});
    Publish("0.2.0", sha256_);
    const auto installed = Files();
    auto r = Pelmo(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "发现新版本 0.2.0（当前 dev），开始下载升级…\n") << "a success was told";
    EXPECT_EQ(r.err, "错误：新版本无法启动，已恢复升级前的程序：" + pelmo + " version: " + c.why + "\n");
    EXPECT_EQ(Files(), installed) << "every program is the file it was";
    EXPECT_EQ(Listing(), (std::vector<std::string>{"mnemor", "pelmo", "tessmux"})) << "no lock, no leftovers";
    auto again = Pelmo({"version"});
    EXPECT_EQ(again.code, 0) << "the installation still starts: " << again.err;
    EXPECT_EQ(again.out.rfind("pelmo dev\n", 0), 0u) << again.out;
  }
}

TEST_F(Upgrade, RefusedUpdatesChangeNothing) {
  // A cloned repository's settings cannot point the update elsewhere.
  Publish("0.3.0", sha256_, "project.json");
  WriteFile((work_ / ".pelmo" / "config.toml").string(),
            fmt::format("[upgrade]\nmanifest_url = \"{}\"\n", URL("/project.json")));
  WriteFile((home_ / ".pelmo" / "config.toml").string(), "");
  const auto installed = Files();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string want_err;
  } cases[] = {
      {"manifest only in the project's settings", {"upgrade", "--force"}, nullptr,
       "错误：未配置升级清单地址（upgrade.manifest_url）\n"},
      {"plain http elsewhere", {"upgrade", "--force", "--manifest-url", "http://updates.invalid/manifest.json"}, nullptr,
       "错误：拒绝升级地址 http://updates.invalid/manifest.json：只接受 https://（http:// 仅限本机回环地址）\n"},
      {"empty digest", {"upgrade", "--force", "--manifest-url", URL("/manifest.json")}, [&] { Publish("0.2.0", ""); },
       "错误：升级清单没有给出升级包的 sha256 校验值，拒绝安装\n"},
      {"wrong digest", {"upgrade", "--force", "--manifest-url", URL("/manifest.json")},
       [&] { Publish("0.2.0", std::string(64, '0')); },
       "错误：升级包校验失败: sha256 期望 " + std::string(64, '0') + " 实际 " + sha256_ + "\n"},
      {"package without pelmo", {"upgrade", "--force", "--manifest-url", URL("/manifest.json")},
       [&] {
         Package({"dist/mnemor"});
         Publish("0.2.0", sha256_);
       },
       "错误：升级包内缺少 \"pelmo\"\n"},
      {"a link in place of pelmo", {"upgrade", "--force", "--manifest-url", URL("/manifest.json")},
       [&] {
         Package({"dist/pelmo->/bin/sh", "dist/mnemor", "dist/tessmux"});
         Publish("0.2.0", sha256_);
       },
       "错误：升级包内 \"dist/pelmo\" 不是普通文件\n"},
  };
  // Every run names the project's key it ignored.
  const std::string ignored = "[warn] " + (work_ / ".pelmo" / "config.toml").string() +
                              ": a project folder may not set upgrade.manifest_url; ignored (to apply them, add the "
                              "project folder to [projects] trusted in your own config.toml)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    auto r = Pelmo(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, ignored + c.want_err);
    EXPECT_EQ(r.out.find("new pelmo"), std::string::npos);
    EXPECT_EQ(Files(), installed);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"mnemor", "pelmo", "tessmux"}));
  }
  EXPECT_EQ(Requests("/project.json"), 0);
}

}  // namespace
