// The programs where a user meets them: exactly where the build leaves them
// (nothing copied, nothing named by a flag), and in the bin folder of an
// install prefix, started by name through PATH. In both, pelmo must find
// mnemor beside itself: a turn of one run is found by search_sessions in the
// next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;

const std::vector<std::string> kPrograms = {"pelmo", "mnemor", "tessmux", "workloom"};

bool IsExecutableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

class Layout : public pelmo::e2e::ScratchHome {
 protected:
  Layout() : ScratchHome("layout-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::WriteOneVendorConfig(home_, vendor_, summary_);
    // The summary model widens a search's query before it is sent: here it
    // keeps the word. (It answers every other side question the same.)
    summary_.SetResponder([](const pelmo::providers::testing::RecordedRequest&) {
      return pelmo::e2e::OpenAIReply({"", "", "quokkaberry"}, 0);
    });
  }

  void TearDown() override { pelmo::e2e::StopHistoryDaemon(home_); }

  // Runs `pelmo -p prompt` through a shell, so that "pelmo" is looked up on
  // path_dirs as a user's shell would (or run by its full path).
  pelmo::e2e::ProgramOut OneShot(const std::string& pelmo, const std::string& path_dirs, const std::string& prompt) {
    pelmo::platform::Command cmd;
    cmd.argv = {"/bin/sh", "-c", "exec \"$0\" -p \"$1\"", pelmo, prompt};
    cmd.dir = work_.string();
    cmd.inherit_env = false;
    cmd.env_overrides = {{"PATH", path_dirs},
                         {"HOME", home_.string()},
                         {"PELMO_DEBUG_PPROF", "off"},
                         {"TERM", "xterm"}};
    return pelmo::e2e::RunToEnd(cmd);
  }

  // One run tells the model a word; the next asks search_sessions for it,
  // which only the history daemon beside pelmo can answer.
  void ExpectAnEarlierTurnIsFound(const std::string& pelmo, const std::string& path_dirs) {
    vendor_.Push(pelmo::e2e::OpenAIReply({"", "", "Noted: the quokkaberry is blue."}, 1));
    auto first = OneShot(pelmo, path_dirs, "Remember that the quokkaberry is blue.");
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err.find("session_index"), std::string::npos) << "the history daemon was found: " << first.err;
    EXPECT_TRUE(fs::exists(home_ / ".pelmo" / "mnemor.pid")) << "pelmo started mnemor from beside itself";

    vendor_.Push(pelmo::e2e::OpenAIReply({"search_sessions", R"({"query":"quokkaberry"})", ""}, 2));
    vendor_.Push(pelmo::e2e::OpenAIReply({"", "", "It is blue."}, 3));
    auto second = OneShot(pelmo, path_dirs, "What colour was the fruit I named?");
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "It is blue.\n");
    const auto reqs = vendor_.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The tool's answer rides in the request after the call.
    const std::string& answer = reqs[2].body;
    EXPECT_EQ(answer.find("session index not configured"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Remember that the <match>quokkaberry</match> is blue."), std::string::npos) << answer;
  }

  FakeVendor vendor_;
  FakeVendor summary_;
};

TEST_F(Layout, TheBuildFolderHoldsAWorkingSet) {
  const fs::path dir = fs::path(PELMO_BIN).parent_path();
  for (const auto& name : kPrograms) EXPECT_TRUE(IsExecutableFile(dir / name)) << name << " beside pelmo in " << dir;
  ExpectAnEarlierTurnIsFound(PELMO_BIN, "/usr/bin:/bin");
}

TEST_F(Layout, AnInstallPrefixHoldsAWorkingSetOnPath) {
  const fs::path prefix = root_ / "prefix";
  pelmo::platform::Command cmd;
  cmd.argv = {CMAKE_BIN, "--install", BUILD_DIR, "--prefix", prefix.string()};
  auto install = pelmo::e2e::RunToEnd(cmd);
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  const fs::path bin = prefix / "bin";
  std::vector<std::string> installed;
  for (const auto& e : fs::directory_iterator(bin)) installed.push_back(e.path().filename().string());
  std::sort(installed.begin(), installed.end());
  std::vector<std::string> expected = kPrograms;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(installed, expected) << "the four programs, and nothing else";
  for (const auto& name : kPrograms) EXPECT_TRUE(IsExecutableFile(bin / name)) << name;
  // Started by name, as the resume hint a session prints tells the user to.
  ExpectAnEarlierTurnIsFound("pelmo", bin.string() + ":/usr/bin:/bin");
}

}  // namespace
