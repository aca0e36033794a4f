#include "pkg/selfupdate/command.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/selfupdate/test_update.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::selfupdate {
namespace {
namespace fs = std::filesystem;

// Standard output or error of one command run, in memory.
class Captured {
 public:
  Captured() : file_(open_memstream(&buf_, &size_)) {}
  ~Captured() {
    // The stream goes first: fclose still writes to the buffer, and open_memstream leaves freeing
    // it to the caller.
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // buf_ and size_ are brought up to date only by a flush or close, and the buffer may move as
    // it grows, so both are read after the flush.
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  // Declared before file_ because members are initialised in declaration order: these defaults
  // must be in place before open_memstream gets their addresses, or they would overwrite what it
  // stored.
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

class Command : public ::testing::Test {
 protected:
  Command() : dir_("command") {
    testkit::WriteFile(dir_ / "pelmo", "old pelmo");
    const std::string zip = testing::ZipBytes({{"pelmo", "new pelmo"}});
    server_.Put("/p.zip", zip);
    // The hash is taken from the very bytes served, and the key from PlatformKey, so the entry
    // fits the host on either architecture.
    nlohmann::json m = {{"notes", "faster"},
                        {"platforms",
                         {{std::string(PlatformKey()),
                           {{"url", server_.URL("/p.zip")}, {"version", "0.2.0"}, {"sha256", testing::Sha256Hex(zip)}}}}}};
    server_.Put("/m.json", m.dump());
  }

  CommandOptions Opts(const std::string& current) {
    CommandOptions o;
    o.update.ManifestURL = server_.URL("/m.json");
    o.update.CurrentVersion = current;
    o.update.Executable = dir_ / "pelmo";
    o.Argv = {"pelmo", "upgrade"};
    o.Stdout = out_.file();
    o.Stderr = err_.file();
    // Returns an error as a real restart does when it comes back at all. It reads two arguments
    // with at(), so Argv must hold at least two.
    o.restart = [this](const std::string& exe, const std::vector<std::string>& argv) -> errs::Status {
      restarted_ = exe + " " + argv.at(0) + " " + argv.at(1);
      return errs::Fail("exec " + exe + ": Permission denied");
    };
    // The package holds texts, not programs: the new one starts unless it
    // is the one that cannot.
    o.update.StartCheck = [](const kit::Context&, const std::string& program) -> errs::Status {
      if (testkit::ReadFile(program) == "broken pelmo") return errs::Fail(program + " version: 退出状态 1");
      return {};
    };
    return o;
  }

  testkit::TempDir dir_;
  testing::UpdateServer server_;
  Captured out_, err_;
  std::string restarted_;
};

TEST_F(Command, CheckOnlyReports) {
  struct Case {
    std::string current;
    std::string want;
  } cases[] = {
      {"0.1.0", "有新版本可用：0.1.0 → 0.2.0\n更新说明：faster\n"},
      {"", "有新版本可用：dev → 0.2.0\n更新说明：faster\n"},
      {"0.2.0", "已是最新版本 0.2.0\n"},
  };
  std::string all;
  for (const auto& c : cases) {
    auto o = Opts(c.current);
    o.Check = true;
    ASSERT_TRUE(RunCommand(kit::Context::Background(), o));
    all += c.want;
  }
  EXPECT_EQ(out_.text(), all);
  // The package was not asked for: a check reads the manifest alone.
  EXPECT_EQ(server_.Hits("/p.zip"), 0);
  EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "old pelmo");

  auto o = Opts("0.1.0");
  o.Check = true;
  // Without an address FetchManifest fails before it sends a request.
  o.update.ManifestURL.clear();
  auto st = RunCommand(kit::Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "未配置升级清单地址（upgrade.manifest_url）");
}

TEST_F(Command, AppliesThenRestartsOrNot) {
  auto o = Opts("0.1.0");
  o.NoRestart = true;
  ASSERT_TRUE(RunCommand(kit::Context::Background(), o));
  // The first two lines come from CheckAndApply through Logf, the last from RunCommand itself, all
  // on the one stream.
  EXPECT_EQ(out_.text(),
            "发现新版本 0.2.0（当前 0.1.0），开始下载升级…\n升级完成：0.1.0 → 0.2.0（重启后生效）\n"
            "已替换，未重启（--no-restart）。下次启动 pelmo 即为新版本。\n");
  EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "new pelmo");
  EXPECT_EQ(restarted_, "");

  // Again with a restart that fails: the new program cannot run, so the
  // old one goes back and the command fails.
  testkit::WriteFile(dir_ / "pelmo", "old pelmo");
  auto st = RunCommand(kit::Context::Background(), Opts("0.1.0"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "自动重启失败，已恢复升级前的程序：exec " + (dir_ / "pelmo") + ": Permission denied");
  EXPECT_TRUE(out_.text().ends_with("升级完成：0.1.0 → 0.2.0（重启后生效）\n正在重启进入新版本…\n")) << out_.text();
  EXPECT_EQ(restarted_, (dir_ / "pelmo") + " pelmo upgrade");
  EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "old pelmo");
  EXPECT_FALSE(fs::exists(dir_ / ".pelmo-upgrade.lock")) << "the roll-back's lock is let go";

  // A development build is replaced only with --force.
  testkit::WriteFile(dir_ / "pelmo", "dev pelmo");
  restarted_.clear();
  // Declining to replace a development build is a success: Applied stays false and RunCommand
  // returns before the restart.
  ASSERT_TRUE(RunCommand(kit::Context::Background(), Opts("")));
  EXPECT_TRUE(out_.text().ends_with("要替换请运行 pelmo upgrade --force\n")) << out_.text();
  EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "dev pelmo");
  EXPECT_EQ(restarted_, "");
  auto forced = Opts("");
  forced.update.Force = true;
  forced.NoRestart = true;
  ASSERT_TRUE(RunCommand(kit::Context::Background(), forced));
  EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "new pelmo");
  EXPECT_TRUE(out_.text().find("发现新版本 0.2.0（当前 dev），开始下载升级…\n") != std::string::npos);
}

// A new program that does not start is put back before anything tells of
// success, with or without the restart: no "升级完成", no "已替换", no
// restart tried.
TEST_F(Command, ANewProgramThatDoesNotStartIsNoSuccess) {
  const std::string zip = testing::ZipBytes({{"pelmo", "broken pelmo"}});
  // Package and manifest are replaced together, since the fixture's manifest carries the hash of
  // the other zip.
  server_.Put("/p.zip", zip);
  nlohmann::json m = {{"platforms",
                       {{std::string(PlatformKey()),
                         {{"url", server_.URL("/p.zip")}, {"version", "0.2.0"}, {"sha256", testing::Sha256Hex(zip)}}}}}};
  server_.Put("/m.json", m.dump());
  for (bool no_restart : {true, false}) {
    SCOPED_TRACE(no_restart ? "--no-restart" : "with the restart");
    auto o = Opts("0.1.0");
    o.NoRestart = no_restart;
    auto st = RunCommand(kit::Context::Background(), o);
    ASSERT_FALSE(st);
    // CheckAndApply's error reaches the caller unchanged; RunCommand adds no text of its own.
    EXPECT_EQ(st.error().Text(), "新版本无法启动，已恢复升级前的程序：" + (dir_ / "pelmo") + " version: 退出状态 1");
    EXPECT_EQ(testkit::ReadFile(dir_ / "pelmo"), "old pelmo");
    EXPECT_EQ(restarted_, "");
  }
  // One line for each of the two runs: the failed start check ends both before a success message.
  EXPECT_EQ(out_.text(), "发现新版本 0.2.0（当前 0.1.0），开始下载升级…\n发现新版本 0.2.0（当前 0.1.0），开始下载升级…\n");
}

}  // namespace
}  // namespace pelmo::selfupdate
