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

const Files kFullPackage = {{"pelmo", "new pelmo"}, {"mnemor", "new mnemor"}, {"tessmux", "new tessmux"}};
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
    const std::string zip = testing::ZipBytes(package);
    server_.Put("/p.zip", zip);
    if (entry.url.empty()) entry.url = server_.URL("/p.zip");
    if (entry.version.empty()) entry.version = version;
    if (entry.sha256 == "-") {
      entry.sha256.clear();
    } else if (entry.sha256.empty()) {
      entry.sha256 = testing::Sha256Hex(zip);
    }
    nlohmann::json m = {{"version", version},
                        {"notes", "fixes"},
                        {"platforms",
                         {{std::string(PlatformKey()),
                           {{"url", entry.url}, {"filename", entry.filename}, {"version", entry.version},
                            {"sha256", entry.sha256}}}}}};
    server_.Put("/m.json", m.dump());
  }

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
    State out;
    for (const auto& [path, content] : Snapshot(dir_.path())) {
      std::string name = path;
      std::smatch m;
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
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::string> started_;  // what the start check found at the main program's path
};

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
  EXPECT_EQ(testkit::FileMode(dir_ / "pelmo") & 0111, 0111);
  EXPECT_EQ(started_, std::vector<std::string>{"new pelmo"}) << "the new program is started where it was put";
}

// A new main program that does not start is no success, on the command's
// path and the background one alike: every program is put back, nothing
// says the update was made, and the error says why.
TEST_F(Update, ANewProgramThatDoesNotStartIsRolledBack) {
  Publish({{"pelmo", kCannotStart}, {"mnemor", "new mnemor"}, {"tessmux", "new tessmux"}});
  auto [r, st] = CheckAndApply(kit::Context::Background(), Opts());
  ASSERT_FALSE(st);
  EXPECT_FALSE(r.Applied);
  EXPECT_EQ(st.error().Text(),
            "新版本无法启动，已恢复升级前的程序：" + (dir_ / "pelmo") + " version: 退出状态 1");
  EXPECT_EQ(Installed(), kInstalled) << "every program is put back, nothing left beside them";
  EXPECT_EQ(Log(), std::vector<std::string>{"发现新版本 0.2.0（当前 0.1.0），开始下载升级…"});

  log_.clear();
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
  cancel();
  auto st = detail::StartsAndEnds(ctx, program);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled)) << st.error().Text();
}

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
  EXPECT_TRUE(std::regex_match(detail::RandToken(), std::regex("[0-9a-f]{12}")));
}

TEST(Download, SizeCapWithoutALength) {
  testkit::TempDir scratch("download");
  // A chunked body names no length: the cap holds by what arrives.
  httpclient::testing::TestServer server([](httpclient::testing::TestConn& c) {
    if (!c.ReadRequest()) return;
    c.Send(httpclient::testing::ChunkedHead(200));
    for (int i = 0; i < 10; ++i) {
      if (!c.Send(httpclient::testing::Chunk(std::string(100, 'z')))) return;
    }
    c.Send(httpclient::testing::LastChunk());
  });
  auto st = detail::Download(kit::Context::Background(), server.URL("/p.zip"), scratch / "p.zip", 999,
                             platform::RealEnv());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "下载升级包失败: 升级包超过 999 字节");
  auto ok = detail::Download(kit::Context::Background(), server.URL("/p.zip"), scratch / "p.zip", 1000,
                             platform::RealEnv());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(testkit::ReadFile(scratch / "p.zip"), std::string(1000, 'z'));
}

}  // namespace
}  // namespace pelmo::selfupdate
