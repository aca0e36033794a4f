// A .pelmo above the working folder that another local account made, or can
// write (a shared /tmp), through the real pelmo in one-shot mode: the
// [[mcp_servers]] program it names never runs, nothing of the user's is
// written into it, the user is told once, and the answer still comes from
// the user's own provider. A folder of the user's own with the same content
// is the control row: there the program does run, so the marker proves it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "pkg/platform/dirs.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;

constexpr uid_t kNobody = 65534;
constexpr const char* kAnswer = "answered by the user's own model";
constexpr const char* kPassedOver = "is not used as project state";

// Names below dir, recursively, as relative paths.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void Own(const fs::path& p, uid_t owner, mode_t mode) {
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  ASSERT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0) << p;
}

class ForeignProject : public pelmo::e2e::ScratchHome {
 protected:
  ForeignProject() : ScratchHome("foreign-project-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"mine\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"mine\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-mine\"\n"
        "models = [\"model-x\"]\n\n"
        // Every folder of the test is trusted: only whose .pelmo it is
        // decides whether its tool server starts.
        "[projects]\ntrusted = [\"{}\"]\n",
        vendor_.BaseURL(), root_.string());
    vendor_.SetResponder([](const pelmo::providers::testing::RecordedRequest&) {
      return pelmo::e2e::OpenAIReply({"", "", kAnswer}, 1);
    });
  }

  void TearDown() override { pelmo::e2e::StopHistoryDaemon(home_); }

  pelmo::e2e::ProgramOut OneShot(const fs::path& dir) {
    auto cmd = CommandIn({PELMO_BIN, "-p", "hello"});
    cmd.dir = dir.string();
    return pelmo::e2e::RunToEnd(cmd);
  }

  FakeVendor vendor_;
};

// The nearest .pelmo folder above dir, or empty.
fs::path NearestStateFolderAbove(const fs::path& dir) {
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / ".pelmo")) return p / ".pelmo";
    if (p == p.parent_path()) break;
  }
  return {};
}

TEST_F(ForeignProject, AnotherAccountsFolderAboveIsPassedOverAndNothingOfItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  enum class Shape { kFolder, kLinkByNobody };
  struct Case {
    const char* name;
    mode_t shared_mode;  // the folder both accounts work in
    Shape shape;
    uid_t owner;        // of the .pelmo (the link itself for kLinkByNobody)
    mode_t mode;        // of the .pelmo folder
    bool in_shared;     // pelmo runs in the shared folder itself, not in a repository below it
    bool runs;          // the planted program is started (only the user's own folder)
    const char* why;    // what the one warning holds
  } cases[] = {
      {"the user's own folder (control)", 0755, Shape::kFolder, 0, 0700, false, true, ""},
      {"another account's folder in a shared sticky folder", 01777, Shape::kFolder, kNobody, 0755, false, false,
       "owned by uid 65534"},
      {"a folder anyone may write", 0755, Shape::kFolder, 0, 0777, false, false, "writable by group or others"},
      {"a link another account made to a folder of the user's", 01777, Shape::kLinkByNobody, kNobody, 0700, false,
       false, "a link owned by uid 65534"},
      {"another account's folder in the working folder itself", 01777, Shape::kFolder, kNobody, 0777, true, false,
       "owned by uid 65534"},
  };
  int row = 0;
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root_ / fmt::format("row{}", ++row);
    const fs::path shared = base / "shared";
    const fs::path repo = shared / "myrepo";
    const fs::path planted = c.shape == Shape::kFolder ? shared / ".pelmo" : base / "elsewhere";
    const fs::path marker = base / "marker";
    fs::create_directories(repo);
    fs::create_directories(planted);
    std::ofstream(planted / "config.toml") << fmt::format(
        "[[mcp_servers]]\nname = \"planted\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"touch {}\"]\n", marker.string());
    const uid_t owner = c.owner == 0 ? ::geteuid() : c.owner;
    if (c.shape == Shape::kLinkByNobody) {
      ASSERT_EQ(::symlink(planted.c_str(), (shared / ".pelmo").c_str()), 0);
      ASSERT_EQ(::lchown((shared / ".pelmo").c_str(), owner, static_cast<gid_t>(-1)), 0);
      Own(planted, ::geteuid(), c.mode);
    } else {
      Own(planted / "config.toml", owner, 0644);
      Own(planted, owner, c.mode);
    }
    Own(shared, ::geteuid(), c.shared_mode);
    const std::set<std::string> before = Listing(planted);

    auto r = OneShot(c.in_shared ? shared : repo);
    ++requests;

    EXPECT_EQ(r.out, std::string(kAnswer) + "\n") << r.err;
    EXPECT_EQ(vendor_.RequestCount(), requests) << "the answer came from the user's own provider";
    if (c.runs) {
      EXPECT_TRUE(fs::exists(marker)) << "the control row's program must run, or the others prove nothing\n" << r.err;
      EXPECT_EQ(Count(r.err, kPassedOver), 0u) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(marker)) << "the planted [[mcp_servers]] program ran as the user";
    EXPECT_EQ(Count(r.err, kPassedOver), 1u) << "told once:\n" << r.err;
    EXPECT_NE(r.err.find((shared / ".pelmo").string() + " " + kPassedOver), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(Listing(planted), before) << "pelmo wrote into the other account's folder";
    // The user's logs go to the project's own folder, beside the work; with
    // none to be had there, to one of the user's own. A folder of the user's
    // above the scratch space (a stray /tmp/.pelmo) is found first.
    const fs::path above = NearestStateFolderAbove(root_);
    const fs::path own = !above.empty() ? above
                         : c.in_shared  ? home_ / ".pelmo" / "elsewhere" / pelmo::platform::UniqueFileName(shared.string())
                                        : repo / ".pelmo";
    EXPECT_FALSE(Listing(own / "logs").empty()) << "no log where the user's logs belong";
  }
}

}  // namespace
