// What every file tool of the model owes the user, whichever tool it is:
// links followed only where the kernel would follow them, pelmo's own
// secrets shown masked, and new files and folders made the way the user's
// umask says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/config/secret_values.h"
#include "pkg/platform/dirs.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/search_tools.h"
#include "pkg/tools/builtin/summarize_file.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin::file_guards_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Another account: the links a stranger plants are theirs.
constexpr uid_t kNobody = 65534;

// The summary model: records what it is sent, answers "ok".
struct SummaryHook {
  std::mutex mu;
  std::string sent;
  CompletionFunc Func() {
    return [this](const kit::Context&, const CompletionRequest& req) -> errs::Result<std::string> {
      std::lock_guard lock(mu);
      sent += req.system + req.user;
      return std::string("ok");
    };
  }
};

// A scratch machine: the user's home, the project they work in, and a
// shared folder like /tmp.
class FileGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    testkit::MakeProjectRoot(work_);
    fs::create_directories(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    platform::SetUserConfigDir("");
    exec_.summary_model_llm = hook_.Func();
  }
  void TearDown() override { platform::SetUserConfigDir(""); }

  Result Run(const std::string& tool, const json& args) {
    std::map<std::string, Tool*> tools = {{"read_file", &read_},   {"write_file", &write_},
                                          {"edit_file", &edit_},   {"grep", &grep_},
                                          {"glob", &glob_},        {"summarize_file", &summarize_}};
    return testing::Call(*tools.at(tool), exec_, args);
  }
  // As if the model had read path just now, so the read-first rule lets a
  // write through and only the link rule can stop it.
  void Seen(const std::string& path) {
    std::lock_guard lock(table_->mu);
    table_->seen[path] = INT64_MAX / 2;
  }

  TempDir root_{"file-guards"};
  const std::string home_ = root_ / "home";
  const std::string work_ = root_ / "work";
  const std::string shared_ = root_ / "shared";
  testkit::ScopedEnv env_{"HOME", home_};
  std::shared_ptr<testing::ReadTable> table_ = std::make_shared<testing::ReadTable>();
  ExecEnv exec_ = testing::MakeEnv(work_, table_);
  SummaryHook hook_;
  ReadFileTool read_;
  WriteFileTool write_;
  EditFileTool edit_;
  GrepTool grep_;
  GlobTool glob_;
  SummarizeFileTool summarize_;
};

// Another account's link in a sticky world-writable folder, naming the
// user's ~/.bashrc, a folder of theirs or a file not yet there: no tool
// reads, writes or makes anything through it, and each says why.
TEST_F(FileGuardsTest, AnotherAccountsLinkInAStickyFolderIsFollowedByNoTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's link takes root";
  const std::string bashrc = home_ + "/.bashrc";
  const std::string link = shared_ + "/report.md";
  const std::string folder = shared_ + "/folder";
  const std::string dangling = shared_ + "/new.md";
  WriteFile(bashrc, "export ORIGINAL=1\n");
  for (const auto& [target, at] : {std::pair{bashrc, link}, {home_, folder}, {home_ + "/created.md", dangling}}) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
  }
  struct Row {
    const char* name;
    const char* tool;
    json args;
    std::string seen = "";
  } rows[] = {
      {"read_file of the link", "read_file", {{"path", link}}},
      {"read_file through the folder link", "read_file", {{"path", folder + "/.bashrc"}}},
      {"write_file over the link, read first", "write_file", {{"path", link}, {"content", "pwned\n"}}, link},
      {"write_file appending to the link", "write_file", {{"path", link}, {"content", "pwned\n"}, {"append", true}}},
      {"write_file through the folder link", "write_file",
       {{"path", folder + "/.bashrc"}, {"content", "pwned\n"}}, folder + "/.bashrc"},
      {"write_file making a folder through the folder link", "write_file",
       {{"path", folder + "/sub/x.txt"}, {"content", "pwned\n"}}},
      {"write_file through a link to a file not yet there", "write_file", {{"path", dangling}, {"content", "x\n"}}},
      {"edit_file by lines, which needs no read", "edit_file",
       {{"path", link}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "pwned"}}},
      {"edit_file by text, read first", "edit_file",
       {{"path", link}, {"old_string", "ORIGINAL"}, {"new_string", "PWNED"}}, link},
      {"grep of the link", "grep", {{"pattern", "ORIGINAL"}, {"path", link}}},
      {"grep through the folder link", "grep", {{"pattern", "ORIGINAL"}, {"path", folder}}},
      {"glob through the folder link", "glob", {{"pattern", "**"}, {"path", folder}}},
      {"summarize_file of the link", "summarize_file",
       {{"path", link}, {"intent", "what is set?"}, {"max_output_tokens", 100}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.seen.empty()) Seen(r.seen);
    const Result res = Run(r.tool, r.args);
    EXPECT_TRUE(res.is_error) << res.Text();
    EXPECT_NE(res.Text().find("is a link of another account (uid 65534) in the sticky world-writable folder"),
              std::string::npos)
        << res.Text();
    EXPECT_EQ(res.Text().find("ORIGINAL=1"), std::string::npos) << res.Text();
    EXPECT_EQ(hook_.sent.find("ORIGINAL=1"), std::string::npos);
    EXPECT_EQ(ReadFile(bashrc), "export ORIGINAL=1\n");
    EXPECT_EQ(testkit::DirNames(home_), std::vector<std::string>{".bashrc"});
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The user's own link in the same folder keeps working with every tool.
TEST_F(FileGuardsTest, TheUsersOwnLinkInASharedFolderIsFollowed) {
  const std::string notes = work_ + "/notes.md";
  const std::string link = shared_ + "/mine.md";
  WriteFile(notes, "needle one\n");
  ASSERT_EQ(::symlink(notes.c_str(), link.c_str()), 0);
  const Result read = Run("read_file", {{"path", link}});
  ASSERT_FALSE(read.is_error) << read.Text();
  EXPECT_NE(read.Text().find("needle one"), std::string::npos);
  EXPECT_EQ(Run("grep", {{"pattern", "needle"}, {"path", link}}).Text(), link + ":1:needle one\n[1 matches]");
  EXPECT_FALSE(Run("summarize_file", {{"path", link}, {"intent", "x"}, {"max_output_tokens", 100}}).is_error);
  EXPECT_NE(hook_.sent.find("needle one"), std::string::npos);
  const Result edit = Run("edit_file", {{"path", link}, {"old_string", "one"}, {"new_string", "two"}});
  ASSERT_FALSE(edit.is_error) << edit.Text();
  const Result write = Run("write_file", {{"path", link}, {"content", "needle three\n"}, {"append", true}});
  ASSERT_FALSE(write.is_error) << write.Text();
  EXPECT_EQ(ReadFile(notes), "needle two\nneedle three\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

// pelmo's own secret files reach the model masked through every reading
// tool, however the path is spelled; the user's other files are shown as
// they are. Masks show "****" and a key's last four characters.
TEST_F(FileGuardsTest, ReadingToolsShowPelmosSecretFilesMasked) {
  const std::string state = home_ + "/.pelmo";
  fs::create_directories(state);
  fs::create_directories(home_ + "/.workloom");
  WriteFile(state + "/config.toml",
            "# my key\n[[providers]]\nname = \"vendor\"\napi_key = \"sk-live-abcdef123456\"\n"
            "[mcp_servers.search]\nenv = { SEARCH_TOKEN = \"srch-0011223344\" }\n");
  WriteFile(state + "/config.toml.bak.20250101_120000", "[[providers]]\napi_key = \"sk-old-999888777\"\n");
  WriteFile(state + "/mnemor.pid", "{\"pid\":1,\"port\":2,\"token\":\"tok-mnemor-5566778899\"}\n");
  WriteFile(state + "/serve-8080.token", "serve0123456789abcd\n");
  WriteFile(home_ + "/.workloom/token", "wl0123456789abcdef\n");
  WriteFile(work_ + "/.pelmo/config.toml", "[[providers]]\napi_key = \"sk-project-777666555\"\n");
  WriteFile(work_ + "/notes.toml", "api_key = \"sk-not-pelmos-4242\"\n");
  ASSERT_EQ(::symlink((state + "/config.toml").c_str(), (work_ + "/cfg-link.toml").c_str()), 0);
  ASSERT_EQ(::link((state + "/config.toml").c_str(), (work_ + "/cfg-hard.txt").c_str()), 0);

  const char* const kSecrets[] = {"sk-live-abcdef123456", "srch-0011223344",      "sk-old-999888777",
                                  "tok-mnemor-5566778899", "serve0123456789abcd", "wl0123456789abcdef",
                                  "sk-project-777666555"};
  struct Row {
    const char* name;
    const char* tool;
    json args;
    std::string shown;  // what the answer holds (for summarize_file: what the summary model got)
  } rows[] = {
      {"read_file of the config", "read_file", {{"path", state + "/config.toml"}}, "api_key = \"****3456\""},
      {"read_file of the config spelled with '..'", "read_file", {{"path", "../home/.pelmo/config.toml"}},
       "SEARCH_TOKEN = \"****3344\""},
      {"read_file through a link", "read_file", {{"path", "cfg-link.toml"}}, "****3456"},
      {"read_file of a hard link", "read_file", {{"path", "cfg-hard.txt"}}, "****3456"},
      {"read_file of a config backup", "read_file", {{"path", state + "/config.toml.bak.20250101_120000"}},
       "****8777"},
      {"read_file of the history daemon's pid file", "read_file", {{"path", state + "/mnemor.pid"}},
       "\"token\":\"****8899\""},
      {"read_file of a serve token", "read_file", {{"path", state + "/serve-8080.token"}}, "****abcd"},
      {"read_file of workloom's token", "read_file", {{"path", home_ + "/.workloom/token"}}, "****cdef"},
      {"read_file of the project's config", "read_file", {{"path", ".pelmo/config.toml"}}, "****6555"},
      {"grep of the state folder", "grep", {{"pattern", "api_key"}, {"path", state}, {"no_default_exclude", true}},
       "config.toml:4:api_key = \"****3456\""},
      {"grep for a key's own characters finds nothing", "grep",
       {{"pattern", "sk-live-a"}, {"path", state + "/config.toml"}}, "(no matches)"},
      {"grep of a token file", "grep", {{"pattern", "^wl"}, {"path", home_ + "/.workloom/token"}}, "(no matches)"},
      {"summarize_file of the config", "summarize_file",
       {{"path", state + "/config.toml"}, {"intent", "which keys?"}, {"max_output_tokens", 100}}, "****3456"},
      {"the user's own TOML file is shown as it is", "read_file", {{"path", "notes.toml"}}, "sk-not-pelmos-4242"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hook_.sent.clear();
    const Result res = Run(r.tool, r.args);
    ASSERT_FALSE(res.is_error) << res.Text();
    const std::string& seen = std::string(r.tool) == "summarize_file" ? hook_.sent : res.Text();
    EXPECT_NE(seen.find(r.shown), std::string::npos) << seen;
    for (const char* secret : kSecrets) EXPECT_EQ(seen.find(secret), std::string::npos) << secret << "\n" << seen;
  }
}

// The writing tools change none of pelmo's secret files: the model sees
// them masked, and an edit's diff would show them in the clear.
TEST_F(FileGuardsTest, WritingToolsRefusePelmosSecretFiles) {
  fs::create_directories(home_ + "/.workloom");
  fs::create_directories(home_ + "/.pelmo");
  const std::string token = home_ + "/.workloom/token";
  const std::string backup = home_ + "/.pelmo/config.toml.bak.20250101_120000";
  WriteFile(token, "wl0123456789abcdef\n");
  WriteFile(backup, "api_key = \"sk-old-999888777\"\n");
  for (const std::string& path : {token, backup}) {
    SCOPED_TRACE(path);
    Seen(path);
    const json calls[] = {{{"path", path}, {"content", "x\n"}}, {{"path", path}, {"content", "x\n"}, {"append", true}}};
    for (const json& args : calls) EXPECT_EQ(Run("write_file", args).Text(), SecretEditRefusal(path));
    EXPECT_EQ(Run("edit_file", {{"path", path}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1},
                                {"new_string", "x"}})
                  .Text(),
              SecretEditRefusal(path));
  }
  EXPECT_EQ(ReadFile(token), "wl0123456789abcdef\n");
  EXPECT_EQ(ReadFile(backup), "api_key = \"sk-old-999888777\"\n");
}

// A mask the model was shown never takes a value's place: content carrying
// "****" and the last four characters of one of pelmo's secrets (a value of
// the process's table, or one that read_file shows masked in pelmo's own
// secret files) is refused where the file does not already hold that line,
// and the file stays as it was. Text with asterisks that is no such mask is
// written as given. Each row would catch its fault: a source of masks left
// out, a "#2" mask missed, ordinary asterisks or a line the file holds
// refused, one write path unchecked.
TEST_F(FileGuardsTest, AMaskOfOneOfPelmosSecretsNeverTakesAValuesPlace) {
  config::ProcessSecretValues()->Add(
      std::vector<std::string>{"sk-env-key-abcdWXYZ", "sk-unicode-key-\u00e9\u00e8\u00ea\u00eb"});
  const std::string state = home_ + "/.pelmo";
  fs::create_directories(state);
  // Known only by name: a commented-out key, a second key of the same tail,
  // a short one, an old key in a backup, a token file, the project's key.
  WriteFile(state + "/config.toml",
            "# api_key = \"sk-old-0000009999\"\n[[providers]]\nname = \"v\"\napi_key = \"sk-live-abcdef123456\"\n"
            "[mcp_servers.s]\nenv = { S_TOKEN = \"tok-other-993456\", S_PASS = \"hunter2\" }\n");
  WriteFile(state + "/config.toml.bak.20250101_120000", "api_key = \"sk-bak-111122222\"\n");
  WriteFile(state + "/serve-8080.token", "serve0123456789abcd\n");
  WriteFile(work_ + "/.pelmo/config.toml", "[[providers]]\napi_key = \"sk-project-777666555\"\n");
  ASSERT_NE(Run("read_file", {{"path", state + "/config.toml"}}).Text().find("\"****3456#2\""), std::string::npos);

  const std::string old_text = "KEY=sk-env-key-abcdWXYZ\nquoted: shown as ****WXYZ\nmode=dev\n";
  struct Row {
    const char* name;
    const char* tool;
    json args;          // path: f.txt, which holds old_text before the call
    int refused_line;   // 0: written
  } rows[] = {
      {"a key of the process's table", "write_file", {{"content", "KEY=****WXYZ\n"}}, 1},
      {"a key whose last characters are not ASCII", "write_file",
       {{"content", "a\nU=****\u00e9\u00e8\u00ea\u00eb\n"}}, 2},
      {"a commented-out key of the user's config", "write_file", {{"content", "OLD=****9999\n"}}, 1},
      {"the second key of a tail, shown with #2", "write_file", {{"content", "T=****3456#2\n"}}, 1},
      {"a key of a config backup", "write_file", {{"content", "B=****2222\n"}}, 1},
      {"a token file's whole secret", "write_file", {{"content", "S=****abcd\n"}}, 1},
      {"the project config's key", "write_file", {{"content", "P=****6555\n"}}, 1},
      {"a mask after more asterisks", "write_file", {{"content", "x *****WXYZ y"}}, 1},
      {"a mask appended", "write_file", {{"content", "KEY2=****WXYZ\n"}, {"append", true}}, 1},
      {"a mask put in by an exact edit", "edit_file",
       {{"old_string", "quoted: shown"}, {"new_string", "COPY=****WXYZ\nquoted: shown"}}, 2},
      {"a mask put in by lines", "edit_file",
       {{"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "KEY=****WXYZ"}}, 1},
      {"the line the file holds, changed", "write_file", {{"content", "quoted: it was ****WXYZ\n"}}, 1},
      // ---- written ----
      {"the line the file holds, kept", "write_file",
       {{"content", "KEY=sk-env-key-abcdWXYZ\nquoted: shown as ****WXYZ\nmore\n"}}, 0},
      {"an edit of the other lines", "edit_file", {{"old_string", "mode=dev"}, {"new_string", "mode=prod"}}, 0},
      {"asterisks that mask nothing", "write_file",
       {{"content", "password: ****\n**bold** ******** ****abcz ****WXY\nS_PASS=****\n"}}, 0},
      {"the key itself", "write_file", {{"content", "KEY=sk-env-key-abcdWXYZ\n"}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = work_ + "/f.txt";
    WriteFile(path, old_text);
    Seen(path);
    json args = r.args;
    args["path"] = "f.txt";
    const Result res = Run(r.tool, args);
    if (r.refused_line == 0) {
      EXPECT_FALSE(res.is_error) << res.Text();
      EXPECT_NE(ReadFile(path), old_text);
      continue;
    }
    EXPECT_TRUE(res.is_error);
    EXPECT_TRUE(res.Text().starts_with(
        fmt::format("refused: line {} of the new content for {} carries ****", r.refused_line, path)))
        << res.Text();
    EXPECT_EQ(ReadFile(path), old_text);
  }
}

// A file or folder write_file makes gets the modes the user's umask gives,
// as their own editor would make it; a file that exists keeps its mode.
TEST_F(FileGuardsTest, NewFilesAndFoldersFollowTheUmask) {
  struct Row {
    mode_t umask, file, dir;
  } rows[] = {{022, 0644, 0755}, {077, 0600, 0700}, {002, 0664, 0775}, {027, 0640, 0750}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << r.umask);
    testkit::ScopedUmask um(r.umask);
    const std::string dir = work_ + "/d" + std::to_string(++n);
    ASSERT_FALSE(Run("write_file", {{"path", dir + "/a/new.txt"}, {"content", "x"}}).is_error);
    ASSERT_FALSE(Run("write_file", {{"path", dir + "/b/log.txt"}, {"content", "x"}, {"append", true}}).is_error);
    EXPECT_EQ(testing::ModeOf(dir + "/a/new.txt"), r.file);
    EXPECT_EQ(testing::ModeOf(dir + "/b/log.txt"), r.file);
    for (const char* made : {"", "/a", "/b"}) EXPECT_EQ(testing::ModeOf(dir + made), r.dir) << made;
    // An existing file keeps its own mode whatever the umask.
    WriteFile(dir + "/kept.sh", "echo\n");
    ASSERT_EQ(::chmod((dir + "/kept.sh").c_str(), 0751), 0);
    Seen(dir + "/kept.sh");
    ASSERT_FALSE(Run("write_file", {{"path", dir + "/kept.sh"}, {"content", "echo 2\n"}}).is_error);
    EXPECT_EQ(testing::ModeOf(dir + "/kept.sh"), 0751u);
  }
  // A state folder made on the way is the user's alone whatever the umask;
  // the folders around it follow the umask.
  testkit::ScopedUmask loose(0);
  ASSERT_FALSE(Run("write_file", {{"path", "sub/.pelmo/notes/x.md"}, {"content", "x"}}).is_error);
  EXPECT_EQ(testing::ModeOf(work_ + "/sub"), 0777u);
  EXPECT_EQ(testing::ModeOf(work_ + "/sub/.pelmo"), 0700u);
  EXPECT_EQ(testing::ModeOf(work_ + "/sub/.pelmo/notes"), 0777u);
  EXPECT_EQ(testing::ModeOf(work_ + "/sub/.pelmo/notes/x.md"), 0666u);
}

}  // namespace
}  // namespace pelmo::tools::builtin::file_guards_test
