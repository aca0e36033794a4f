#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/dirs.h"
#include "pkg/platform/fault_env.h"
#include "pkg/tools/builtin/backup.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

size_t CountCopies(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && HasBackupTimestampPrefix(it->path().filename().string())) ++n;
  }
  return n;
}

class WriteEditTest : public ::testing::Test {
 protected:
  Result Read(const std::string& path, json extra = json::object()) {
    extra["path"] = path;
    return testing::Call(read_, env_, extra);
  }
  Result Write(const json& args) { return testing::Call(write_, env_, args); }
  Result Edit(const json& args) { return testing::Call(edit_, env_, args); }
  std::string P(const std::string& rel) { return dir_ / rel; }

  TempDir dir_;
  const std::string state_ = testkit::MakeProjectRoot(dir_.path());
  std::shared_ptr<testing::ReadTable> table_ = std::make_shared<testing::ReadTable>();
  ExecEnv env_ = testing::MakeEnv(dir_.path(), table_);
  ReadFileTool read_;
  WriteFileTool write_;
  EditFileTool edit_;
};

TEST_F(WriteEditTest, WriteCreatesDirectoriesWithoutARead) {
  // New files and folders follow the umask (file_guards_test.cpp has its
  // rows); this one is the usual 022.
  testkit::ScopedUmask um(022);
  Result r = Write({{"path", "new/dir/f.txt"}, {"content", "hello"}});
  EXPECT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "wrote 5 bytes to " + P("new/dir/f.txt"));
  EXPECT_EQ(testing::ReadFile(P("new/dir/f.txt")), "hello");
  EXPECT_EQ(testing::ModeOf(P("new/dir/f.txt")), 0644u);
  EXPECT_EQ(testing::ModeOf(P("new/dir")), 0755u);
  // No copy for a file that did not exist, and nothing in the state folder either.
  EXPECT_TRUE(fs::is_empty(state_));
  // Its own write counts as seen: a second overwrite needs no read.
  EXPECT_FALSE(Write({{"path", "new/dir/f.txt"}, {"content", "again"}}).is_error);
}

TEST_F(WriteEditTest, ReadFirstRuleForOverwrites) {
  testing::WriteFile(P("f.txt"), "original");
  testing::WriteFile(P("empty.txt"), "");
  testing::SetMtime(P("f.txt"), -50);

  Result refused = Write({{"path", "f.txt"}, {"content", "x"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.Text(), "file has not been read yet — call read_file first before overwriting " + P("f.txt"));
  EXPECT_FALSE(Write({{"path", "empty.txt"}, {"content", "x"}}).is_error);

  // An out-of-range read does not count; a window does.
  ASSERT_FALSE(Read("f.txt", {{"offset", 9}}).is_error);
  EXPECT_TRUE(Write({{"path", "f.txt"}, {"content", "x"}}).is_error);
  ASSERT_FALSE(Read("f.txt", {{"offset", 1}, {"limit", 1}}).is_error);

  // Touched after the read: refused until read again.
  testing::SetMtime(P("f.txt"), 0);
  Result stale = Write({{"path", "f.txt"}, {"content", "x"}});
  EXPECT_EQ(stale.Text(),
            "file has been modified since it was last read — call read_file again before writing " + P("f.txt"));
  EXPECT_EQ(testing::ReadFile(P("f.txt")), "original");
  ASSERT_FALSE(Read("f.txt").is_error);
  EXPECT_FALSE(Write({{"path", "f.txt"}, {"content", "replaced"}}).is_error);
  EXPECT_EQ(testing::ReadFile(P("f.txt")), "replaced");
  // Copies of the empty file and of the original (an existing file is
  // always copied, however small).
  EXPECT_EQ(CountCopies(P(".pelmo/backups")), 2u);

  // Without a read-file table in the environment the rule is off.
  ExecEnv bare;
  bare.cwd = dir_.path();
  EXPECT_FALSE(testing::Call(write_, bare, {{"path", "f.txt"}, {"content", "free"}}).is_error);
}

TEST_F(WriteEditTest, AppendSkipsTheRuleAndTakesNoCopy) {
  testing::WriteFile(P("log.txt"), "a\n");
  Result r = Write({{"path", "log.txt"}, {"content", "b\n"}, {"append", true}});
  EXPECT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "appended 2 bytes to " + P("log.txt"));
  EXPECT_EQ(testing::ReadFile(P("log.txt")), "a\nb\n");
  EXPECT_TRUE(fs::is_empty(state_));
  // The append recorded the new time, so an overwrite now passes.
  EXPECT_FALSE(Write({{"path", "log.txt"}, {"content", "c"}}).is_error);
  EXPECT_FALSE(Write({{"path", "fresh/log.txt"}, {"content", "z"}, {"append", true}}).is_error);
  EXPECT_EQ(testing::ReadFile(P("fresh/log.txt")), "z");
}

TEST_F(WriteEditTest, ConfigurationFilesAreRefusedFirst) {
  fs::create_directories(P(".pelmo"));
  testing::WriteFile(P(".pelmo/config.toml"), "a = 1\n");
  ASSERT_EQ(::symlink(P(".pelmo/config.toml").c_str(), P("innocent.toml").c_str()), 0);
  const json calls[] = {
      {{"path", ".pelmo/config.toml"}, {"content", "x"}},
      {{"path", ".pelmo/config.toml"}, {"content", "x"}, {"append", true}},
      {{"path", "innocent.toml"}, {"content", "x"}},
  };
  for (const auto& args : calls) {
    Result r = Write(args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text().rfind("拒绝直接编辑 pelmo 配置文件 ", 0), 0u) << r.Text();
  }
  for (const std::string mode : {"exact", "lineno"}) {
    Result r = Edit({{"path", ".pelmo/config.toml"}, {"mode", mode}, {"old_string", "a"}, {"new_string", "b"},
                     {"start_line", 1}, {"end_line", 1}});
    EXPECT_EQ(r.Text(), ConfigEditRefusal(P(".pelmo/config.toml")));
  }
  EXPECT_EQ(testing::ReadFile(P(".pelmo/config.toml")), "a = 1\n");
}

// A hard link has a name of its own: only the file's identity shows that it
// is a configuration file, whether the project's or the user's (whose
// directory an override may name anything).
TEST_F(WriteEditTest, HardLinksToConfigurationFilesAreRefused) {
  fs::create_directories(P(".pelmo"));
  fs::create_directories(P("user-state"));
  testing::WriteFile(P(".pelmo/config.toml"), "a = 1\n");
  testing::WriteFile(P("user-state/config.toml"), "b = 2\n");
  platform::SetUserConfigDir(P("user-state"));
  ASSERT_EQ(::link(P(".pelmo/config.toml").c_str(), P("notes.txt").c_str()), 0);
  fs::create_directories(P("sub"));
  ASSERT_EQ(::link(P("user-state/config.toml").c_str(), P("sub/other.txt").c_str()), 0);
  for (const std::string path : {"notes.txt", "sub/other.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(Read(path).is_error);
    const json calls[] = {
        {{"path", path}, {"content", "x"}},
        {{"path", path}, {"content", "x"}, {"append", true}},
    };
    for (const auto& args : calls) {
      Result r = Write(args);
      EXPECT_EQ(r.Text(), ConfigEditRefusal(P(path))) << args.dump();
    }
    Result e = Edit({{"path", path}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "c"}});
    EXPECT_EQ(e.Text(), ConfigEditRefusal(P(path)));
  }
  platform::SetUserConfigDir("");
  EXPECT_EQ(testing::ReadFile(P(".pelmo/config.toml")), "a = 1\n");
  EXPECT_EQ(testing::ReadFile(P("user-state/config.toml")), "b = 2\n");
  // A hard link between two ordinary files is nothing special.
  testing::WriteFile(P("plain.txt"), "p\n");
  ASSERT_EQ(::link(P("plain.txt").c_str(), P("plain-link.txt").c_str()), 0);
  EXPECT_FALSE(Write({{"path", "plain-link.txt"}, {"content", "q\n"}, {"append", true}}).is_error);
}

// write_file renames a new file into place, so a device, FIFO or socket at the
// path would be replaced by a regular file; appending to a FIFO without a
// reader would block for ever. Both are refused and the node stays.
TEST_F(WriteEditTest, DevicesFIFOsAndSocketsAreNeverWritten) {
  struct Node {
    std::string name;
    std::string kind;
  };
  std::vector<Node> nodes;
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  nodes.push_back({"fifo", "a FIFO"});
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = P("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  nodes.push_back({"sock", "a socket"});
  // A private copy of /dev/null (never the real one: a regression would
  // replace it for the whole machine).
  if (::mknod(P("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    nodes.push_back({"null", "a character device"});
  }
  ASSERT_EQ(::symlink(P("fifo").c_str(), P("fifo-link").c_str()), 0);
  nodes.push_back({"fifo-link", "a FIFO"});

  for (const auto& node : nodes) {
    for (bool append : {false, true}) {
      SCOPED_TRACE(node.name + (append ? " append" : " write"));
      Result r = Write({{"path", node.name}, {"content", "some text"}, {"append", append}});
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.Text(), P(node.name) + " is " + node.kind +
                              ", not a regular file; write_file writes regular files only");
      struct stat st {};
      ASSERT_EQ(::stat(P(node.name).c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
    }
  }
  ::close(sock);
}

// The failed write must leave the old bytes in place: the file size limit
// makes the write of the new content fail half way.
TEST_F(WriteEditTest, AFailedWriteLeavesTheOldFile) {
  const std::string old_content(1000, 'o');
  testing::WriteFile(P("keep.txt"), old_content);
  ASSERT_FALSE(Read("keep.txt").is_error);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result w = Write({{"path", "keep.txt"}, {"content", std::string(100000, 'n')}});
  Result e = Edit({{"path", "keep.txt"}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1},
                   {"new_string", std::string(100000, 'n')}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(w.is_error);
  EXPECT_EQ(w.Text().rfind("write: ", 0), 0u) << w.Text();
  EXPECT_TRUE(e.is_error);
  EXPECT_EQ(e.Text().rfind("write: ", 0), 0u) << e.Text();
  EXPECT_EQ(testing::ReadFile(P("keep.txt")), old_content);
  // No temporary left beside it.
  size_t entries = 0;
  for (const auto& ent : fs::directory_iterator(dir_.path())) entries += ent.path().filename() != ".pelmo";
  EXPECT_EQ(entries, 1u);
}

// The same on a disk that fails on the way, for any user (root too): a full
// disk, a short write the disk then refuses to finish, a failed rename. The
// answer is an error ("write: ..."), never "wrote"/"edited"; the old file
// stays whole with no temporary beside it. An append that cannot write is
// an error too and leaves the file as it was.
TEST_F(WriteEditTest, AFailedSaveOnAFailingDiskIsAnErrorAndKeepsTheOldFile) {
  const auto cases = platform::AtomicSaveFaults("*/.keep.txt.tmp-*", "*/keep.txt", 10);
  const std::string old_content = "line one\nline two\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(P("keep.txt"), old_content);
    ASSERT_FALSE(Read("keep.txt").is_error);
    platform::FaultEnv disk;
    WriteFileTool write(disk);
    EditFileTool edit(disk);
    struct Save {
      Tool* tool;
      json args;
    } saves[] = {
        {&write, {{"path", "keep.txt"}, {"content", "a whole new text"}}},
        {&edit, {{"path", "keep.txt"}, {"old_string", "one"}, {"new_string", "ONE"}}},
        {&edit, {{"path", "keep.txt"}, {"mode", "lineno"}, {"start_line", 2}, {"end_line", 2}, {"new_string", "2"}}},
    };
    for (auto& s : saves) {
      disk.Clear();
      for (const platform::Fault& f : c.faults) disk.Add(f);
      Result r = testing::Call(*s.tool, env_, s.args);
      EXPECT_TRUE(r.is_error) << s.args << ": " << r.Text();
      EXPECT_EQ(r.Text().rfind("write: ", 0), 0u) << r.Text();
      EXPECT_EQ(testing::ReadFile(P("keep.txt")), old_content);
      for (const auto& ent : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(ent.path().filename().string().find(".tmp-"), std::string::npos) << ent.path();
      }
    }
    // Once the disk works again the same tools save.
    disk.Clear();
    Result ok = testing::Call(edit, env_, json{{"path", "keep.txt"}, {"old_string", "one"}, {"new_string", "ONE"}});
    EXPECT_FALSE(ok.is_error) << ok.Text();
    EXPECT_EQ(testing::ReadFile(P("keep.txt")), "line ONE\nline two\n");
  }

  testing::WriteFile(P("log.txt"), "head\n");
  platform::FaultEnv disk;
  disk.Add({.op = platform::EnvOp::kWrite, .path = "*/log.txt", .err = ENOSPC});
  WriteFileTool write(disk);
  Result r = testing::Call(write, env_, json{{"path", "log.txt"}, {"content", "tail\n"}, {"append", true}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "append: write " + P("log.txt") + ": no space left on device") << r.Text();
  EXPECT_EQ(testing::ReadFile(P("log.txt")), "head\n");
}

TEST_F(WriteEditTest, EditModesAndTheirErrors) {
  testing::WriteFile(P("f.txt"), "alpha beta\ngamma beta\n");
  testing::WriteFile(P("g.txt"), "fn(one, two)\n");
  // lineno needs no read; exact and regex do.
  EXPECT_EQ(Edit({{"path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "A"}}).Text(),
            "file has not been read yet — call read_file first before editing " + P("f.txt"));
  EXPECT_EQ(Edit({{"path", "f.txt"}, {"mode", "regex"}, {"pattern", "a"}, {"new_string", "A"}}).Text(),
            "file has not been read yet — call read_file first before editing " + P("f.txt"));
  ASSERT_FALSE(Read("f.txt").is_error);
  ASSERT_FALSE(Read("g.txt").is_error);

  struct Case {
    json args;
    std::string want;  // the whole answer for errors, the first line otherwise
    bool error;
    std::string file_after;
  } cases[] = {
      {{{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "B"}},
       "old_string matches 2 locations; provide more context or set replace_all=true", true, ""},
      {{{"path", "f.txt"}, {"old_string", "delta"}, {"new_string", "B"}}, "old_string not found", true, ""},
      {{{"path", "f.txt"}, {"old_string", "delta"}, {"new_string", "B"}, {"replace_all", true}},
       "old_string not found in file", true, ""},
      {{{"path", "f.txt"}, {"new_string", "B"}}, "old_string required for mode=exact", true, ""},
      {{{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "beta"}, {"replace_all", true}},
       "edit produced no change — verify new content differs from the original", true, ""},
      {{{"path", "f.txt"}, {"mode", "Exact"}, {"new_string", "x"}},
       "unsupported mode \"Exact\" (use exact, regex, or lineno)", true, ""},
      {{{"path", "f.txt"}, {"mode", "regex"}, {"new_string", "x"}}, "pattern required for mode=regex", true, ""},
      {{{"path", "f.txt"}, {"mode", "regex"}, {"pattern", "("}, {"new_string", "x"}}, "invalid regex: missing ): (",
       true, ""},
      {{{"path", "f.txt"}, {"mode", "regex"}, {"pattern", "b.ta"}, {"new_string", "x"}},
       "pattern matched 2 locations; regex must match exactly once — refine the pattern with more context", true, ""},
      {{{"path", "f.txt"}, {"mode", "regex"}, {"pattern", "zeta"}, {"new_string", "x"}},
       "pattern matched 0 locations; check the regex or read_file again", true, ""},
      {{{"path", "f.txt"}, {"mode", "lineno"}, {"new_string", "x"}},
       "start_line and end_line required for mode=lineno (both 1-based)", true, ""},
      {{{"path", "f.txt"}, {"mode", "lineno"}, {"start_line", 3}, {"end_line", 2}, {"new_string", "x"}},
       "end_line (2) must be >= start_line (3)", true, ""},
      {{{"path", "f.txt"}, {"mode", "lineno"}, {"start_line", 4}, {"end_line", 4}, {"new_string", "x"}},
       "start_line (4) is past end of file (3 lines)", true, ""},
      {{{"path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "read: open " + P("missing.txt") + ": no such file or directory", true, ""},
      {{{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "B"}, {"replace_all", true}},
       "edited " + P("f.txt") + " (16 bytes, replaced 2 occurrence(s))", false, "alpha B\ngamma B\n"},
      {{{"path", "g.txt"}, {"mode", "regex"}, {"pattern", R"(fn\((\w+), (\w+)\))"}, {"new_string", "x${1}y$2"}},
       "edited " + P("g.txt") + " (9 bytes, replaced 1 regex match)", false, "xoneytwo\n"},
      {{{"path", "g.txt"}, {"mode", "regex"}, {"pattern", R"(x(o)ne)"}, {"new_string", "[$1x|$$|${1}]"}},
       "edited " + P("g.txt") + " (11 bytes, replaced 1 regex match)", false, "[|$|o]ytwo\n"},
  };
  for (const auto& c : cases) {
    Result r = Edit(c.args);
    EXPECT_EQ(r.is_error, c.error) << c.args.dump() << " -> " << r.Text();
    if (c.error) {
      EXPECT_EQ(r.Text(), c.want) << c.args.dump();
    } else {
      EXPECT_EQ(r.Text().substr(0, r.Text().find('\n')), c.want) << c.args.dump();
      EXPECT_EQ(testing::ReadFile(dir_ / c.args["path"].get<std::string>()), c.file_after);
    }
  }
  // One copy per successful edit; none for the refused ones.
  EXPECT_EQ(CountCopies(P(".pelmo/backups")), 3u);
}

TEST_F(WriteEditTest, EditKeepsPermissionsAndAnswersWithADiff) {
  std::string script = "#!/bin/sh\n";
  for (int i = 1; i <= 20; ++i) script += fmt::format("echo {}\n", i);
  testing::WriteFile(P("run.sh"), script);
  ::chmod(P("run.sh").c_str(), 0755);
  ASSERT_FALSE(Read("run.sh").is_error);
  Result r = Edit({{"path", "run.sh"}, {"old_string", "echo 10\n"}, {"new_string", "echo ten\n"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(testing::ModeOf(P("run.sh")), 0755u);
  EXPECT_EQ(r.Text(), "edited " + P("run.sh") + " (" + std::to_string(script.size() + 1) +
                          " bytes, replaced 1 occurrence)\n"
                          "--- a/run.sh\n+++ b/run.sh\n@@ -8,7 +8,7 @@\n"
                          " echo 7\n echo 8\n echo 9\n-echo 10\n+echo ten\n echo 11\n echo 12\n echo 13\n");
  // Edits record the new time: the next edit needs no new read.
  EXPECT_FALSE(Edit({{"path", "run.sh"}, {"old_string", "echo 11"}, {"new_string", "echo eleven"}}).is_error);
}

// The fault: edit_file read the whole file into memory and a backup copied
// it whole, so a sparse terabyte or a link to /proc/self/pagemap (a file
// that says it is empty and goes on for hundreds of gigabytes) filled the
// memory or the disk. A file over the cap is refused by its size, one that
// goes on past it by the first byte over, and a write over a large file
// takes no copy of it.
TEST_F(WriteEditTest, AFileTooLargeToHoldIsNeitherEditedNorCopied) {
  const std::string big = P("big.img");
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kEditFileMaxBytes + 1), 0);
    ASSERT_EQ(::pwrite(fd, "head\n", 5, 0), 5);
    ::close(fd);
  }
  ASSERT_EQ(::symlink("/proc/self/pagemap", P("pagemap").c_str()), 0);
  ASSERT_FALSE(Read("big.img", {{"limit", 1}}).is_error);
  const std::string too_large =
      fmt::format("read: read {{}}: {} bytes, over {}: file too large", kEditFileMaxBytes + 1, kEditFileMaxBytes);
  struct Row {
    const char* what;
    json args;
    std::string want;
  } rows[] = {
      {"an edit of a file over the cap", {{"path", "big.img"}, {"old_string", "head"}, {"new_string", "x"}},
       fmt::format(fmt::runtime(too_large), big)},
      {"an edit of a pseudo-file that goes on past it",
       {{"path", "pagemap"}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "x"}},
       fmt::format("read: read {}: {} bytes, over {}: file too large", P("pagemap"), kEditFileMaxBytes + 4096,
                   kEditFileMaxBytes)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto t0 = std::chrono::steady_clock::now();
    Result r = Edit(row.args);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), row.want);
  }
  EXPECT_EQ(fs::file_size(big), static_cast<uintmax_t>(kEditFileMaxBytes + 1));

  // Replaced whole, without a copy of the old terabyte's worth.
  static_assert(kBackupMaxBytes <= kEditFileMaxBytes);
  Result w = Write({{"path", "big.img"}, {"content", "small now\n"}});
  ASSERT_FALSE(w.is_error) << w.Text();
  EXPECT_EQ(testing::ReadFile(big), "small now\n");
  EXPECT_EQ(CountCopies(state_), 0u);

  // The copy of a file within the cap is still taken.
  ASSERT_FALSE(Read("big.img").is_error);
  ASSERT_FALSE(Write({{"path", "big.img"}, {"content", "again\n"}}).is_error);
  EXPECT_EQ(CountCopies(state_), 1u);
}

// A path whose links lead out of the working directory: the tools tell the
// permission gate (LinkedTargets) and the model (the answer) which file
// really changes. Links that stay inside change nothing of either.
TEST_F(WriteEditTest, ALinkOutOfTheWorkingDirectoryIsNamedByItsTarget) {
  TempDir outside;
  const std::string out = fs::canonical(outside.path()).string();
  testing::WriteFile(out + "/profile", "");
  fs::create_symlink(out + "/profile", P("notes.md"));
  fs::create_symlink(out + "/missing.md", P("dangling.md"));
  fs::create_symlink(out, P("away"));
  testing::WriteFile(P("real.md"), "");
  fs::create_symlink("real.md", P("alias.md"));
  struct Row {
    const char* name;
    json args;
    std::string target;  // empty: nothing to name
  } rows[] = {
      {"a link to a file elsewhere", {{"path", "notes.md"}, {"content", "x"}}, out + "/profile"},
      {"appending through it", {{"path", "notes.md"}, {"content", "y"}, {"append", true}}, out + "/profile"},
      {"a link to a file not there yet", {{"path", "dangling.md"}, {"content", "x"}}, out + "/missing.md"},
      {"a folder that is a link", {{"path", "away/new.txt"}, {"content", "x"}}, out + "/new.txt"},
      {"a link that stays inside", {{"path", "alias.md"}, {"content", "x"}}, ""},
      {"no link at all", {{"path", "plain.md"}, {"content", "x"}}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = r.args["path"];
    const auto linked = write_.LinkedTargets(r.args.dump(), env_.cwd);
    Result w = Write(r.args);
    ASSERT_FALSE(w.is_error) << w.Text();
    if (r.target.empty()) {
      EXPECT_TRUE(linked.empty());
      EXPECT_EQ(w.Text().find("through a link"), std::string::npos) << w.Text();
      continue;
    }
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].path, path);
    EXPECT_EQ(linked[0].target, r.target);
    EXPECT_TRUE(w.Text().ends_with(P(path) + " (through a link to " + r.target + ", outside the working directory)"))
        << w.Text();
  }
  // An edit by lines needs no read; its answer names the file as well.
  const json edit = {{"path", "notes.md"}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "z"}};
  ASSERT_EQ(edit_.LinkedTargets(edit.dump(), env_.cwd).size(), 1u);
  Result e = Edit(edit);
  ASSERT_FALSE(e.is_error) << e.Text();
  EXPECT_EQ(e.Text().substr(0, e.Text().find('\n')), "edited " + P("notes.md") + " (1 bytes, replaced lines 1-1)" +
                                                         " (through a link to " + out + "/profile, outside the working directory)");
  EXPECT_EQ(testing::ReadFile(out + "/profile"), "z");

  // A working directory reached through a link of its own: its files are inside.
  TempDir holder;
  const std::string via = holder.path() + "/work";
  fs::create_symlink(dir_.path(), via);
  EXPECT_TRUE(write_.LinkedTargets(json{{"path", "real.md"}}.dump(), via).empty());
  EXPECT_TRUE(write_.LinkedTargets(json{{"path", "alias.md"}}.dump(), via).empty());
  EXPECT_EQ(write_.LinkedTargets(json{{"path", "notes.md"}}.dump(), via).size(), 1u);
  // Input that names no file names nothing.
  EXPECT_TRUE(write_.LinkedTargets("not json", env_.cwd).empty());
  EXPECT_TRUE(write_.LinkedTargets("{}", env_.cwd).empty());
}

// Under a permission gate a call writes through a link out of the working
// directory only to the file its question named: a link made or swapped
// after the call was judged is refused on every way the tools write, and
// the file it leads to is left as it was. A link that stays inside needs no
// question, and a call no gate judged follows links as the kernel would.
TEST_F(WriteEditTest, AGatedCallWritesThroughNoLinkItsQuestionDidNotName) {
  TempDir outside;
  const std::string out = fs::canonical(outside.path()).string();
  const std::string victim = out + "/victim";
  testing::WriteFile(P("inside.md"), "line\n");
  const json write = {{"path", "x.md"}, {"content", "new\n"}};
  const json append = {{"path", "x.md"}, {"content", "new\n"}, {"append", true}};
  const json edit = {{"path", "x.md"}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "new"}};
  const std::vector<LinkedTarget> named = {{"x.md", victim}};
  const std::vector<LinkedTarget> another = {{"x.md", out + "/other"}};
  struct Row {
    const char* name;
    Tool* tool;
    json args;
    std::string link_to;  // where x.md leads when the call runs
    bool gated;
    std::vector<LinkedTarget> asked;  // what the question named
    bool written;
  } rows[] = {
      {"write, nothing asked", &write_, write, victim, true, {}, false},
      {"write, the question named another file", &write_, write, victim, true, another, false},
      {"write, the question named it", &write_, write, victim, true, named, true},
      {"append, nothing asked", &write_, append, victim, true, {}, false},
      {"append, the question named it", &write_, append, victim, true, named, true},
      {"edit, nothing asked", &edit_, edit, victim, true, {}, false},
      {"edit, the question named it", &edit_, edit, victim, true, named, true},
      {"write, a link that stays inside", &write_, write, P("inside.md"), true, {}, true},
      {"write, no gate", &write_, write, victim, false, {}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::WriteFile(victim, "line\n");
    testing::WriteFile(P("inside.md"), "line\n");
    fs::remove(P("x.md"));
    fs::create_symlink(r.link_to, P("x.md"));
    ASSERT_FALSE(Read("x.md").is_error);
    kit::Context ctx = tools::WithLinkedTargets(kit::Context::Background(), r.asked);
    if (r.gated) ctx = tools::WithPermissionApproved(ctx);
    Result res = testing::Call(*r.tool, env_, r.args, ctx);
    const std::string landed = testing::ReadFile(r.link_to);
    if (r.written) {
      EXPECT_FALSE(res.is_error) << res.Text();
      EXPECT_NE(landed, "line\n");
      continue;
    }
    EXPECT_TRUE(res.is_error);
    EXPECT_NE(res.Text().find("refusing to write " + P("x.md") + ": a link leads it to " + victim +
                              ", outside the working directory, and the permission question did not name that file"),
              std::string::npos)
        << res.Text();
    EXPECT_EQ(landed, "line\n");
    EXPECT_TRUE(fs::is_symlink(P("x.md")));
  }
}

// The write itself judges the file it resolves: a link swapped in after the
// tool's own first look (here while it makes the file's folder) is refused
// too, replacing or appending.
TEST_F(WriteEditTest, ALinkSwappedDuringAGatedWriteIsNotFollowed) {
  TempDir outside;
  const std::string victim = fs::canonical(outside.path()).string() + "/victim";
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "replace");
    fs::remove(P("late.md"));
    platform::FaultEnv disk;
    // The first look at the working directory is MakeParents', after the
    // tool judged late.md (no link then) and before it writes.
    const int held = disk.Add({.op = platform::EnvOp::kStat, .path = dir_.path(), .err = 0, .hold = true});
    WriteFileTool write(disk);
    const kit::Context ctx = tools::WithPermissionApproved(tools::WithLinkedTargets(kit::Context::Background(), {}));
    Result res;
    std::thread call([&] {
      res = testing::Call(write, env_, {{"path", "late.md"}, {"content", "planted\n"}, {"append", append}}, ctx);
    });
    ASSERT_TRUE(disk.WaitHeld(held));
    fs::create_symlink(victim, P("late.md"));
    disk.Release(held);
    call.join();
    EXPECT_TRUE(res.is_error);
    EXPECT_NE(res.Text().find("a link leads it to " + victim + ", outside the working directory"), std::string::npos)
        << res.Text();
    EXPECT_FALSE(fs::exists(victim));
  }
}

TEST(ApplyLineno, ReplacesRanges) {
  const std::string abc = "a\nb\nc\n";  // four lines: a, b, c and an empty one
  struct Case {
    int64_t s, e;
    std::string repl, want, summary;
  } cases[] = {
      {2, 2, "B", "a\nB\nc\n", "replaced lines 2-2"},
      {2, 9, "B", "a\nB", "replaced lines 2-4"},
      {4, 4, "B", "a\nb\nc\nB", "replaced lines 4-4"},
      {1, 1, "", "\nb\nc\n", "replaced lines 1-1"},
      {1, 3, "X\n", "X\n", "replaced lines 1-3"},
      {2, 3, "B\n", "a\nB\n", "replaced lines 2-3"},
  };
  for (const auto& c : cases) {
    auto got = ApplyLineno(abc, c.repl, c.s, c.e);
    ASSERT_TRUE(got) << c.s << "-" << c.e;
    EXPECT_EQ(got->content, c.want) << c.s << "-" << c.e;
    EXPECT_EQ(got->summary, c.summary);
  }
  auto past = ApplyLineno(abc, "B", 5, 5);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "start_line (5) is past end of file (4 lines)");
}

// The diff works on byte offsets rather than line lists; this checks it
// against a plain line-list version of the same algorithm on random edits.
std::string ReferenceDiff(const std::string& a_text, const std::string& b_text, const std::string& label, int c) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
      size_t nl = s.find('\n', from);
      if (nl == std::string::npos) {
        out.push_back(s.substr(from));
        return out;
      }
      out.push_back(s.substr(from, nl - from));
      from = nl + 1;
    }
  };
  auto A = split(a_text), B = split(b_text);
  int64_t a = A.size(), b = B.size(), P = 0, S = 0;
  while (P < a && P < b && A[P] == B[P]) ++P;
  while (S < std::min(a - P, b - P) && A[a - 1 - S] == B[b - 1 - S]) ++S;
  int64_t H = std::max<int64_t>(0, P - c), oe = std::min(a, a - S + c), ne = std::min(b, b - S + c);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ -{},{} +{},{} @@\n", label, label, H + 1, oe - H, H + 1, ne - H);
  for (int64_t i = H; i < P; ++i) out += " " + A[i] + "\n";
  for (int64_t i = P; i < a - S; ++i) out += "-" + A[i] + "\n";
  for (int64_t i = P; i < b - S; ++i) out += "+" + B[i] + "\n";
  for (int64_t i = a - S; i < oe; ++i) out += " " + A[i] + "\n";
  return out;
}

TEST(SimpleUnifiedDiff, MatchesTheLineListAlgorithm) {
  std::mt19937 rng(12345);
  const char* words[] = {"x", "y", "", "x\n", "\n", "zz", "y\n\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string a;
    int n = rng() % 12;
    for (int i = 0; i < n; ++i) a += words[rng() % 7];
    std::string b = a;
    int edits = 1 + rng() % 3;
    for (int k = 0; k < edits; ++k) {
      size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
      if (rng() % 2 && !b.empty() && at < b.size()) b.erase(at, 1 + rng() % 3);
      else b.insert(at, words[rng() % 7]);
    }
    if (a == b) continue;
    ASSERT_EQ(SimpleUnifiedDiff(a, b, "f", 3), ReferenceDiff(a, b, "f", 3)) << json(a).dump() << " vs " << json(b).dump();
    ASSERT_EQ(SimpleUnifiedDiff(a, b, "f", 1), ReferenceDiff(a, b, "f", 1));
  }
}

TEST(SimpleUnifiedDiff, CutsAHugeHunk) {
  std::string a, b;
  for (int i = 0; i < 100000; ++i) {
    a += fmt::format("old line {}\n", i);
    b += fmt::format("new line {}\n", i);
  }
  std::string diff = SimpleUnifiedDiff(a, b, "big", 3);
  EXPECT_LT(diff.size(), kReadFileMaxBytes + 200);
  EXPECT_EQ(diff.rfind("--- a/big\n+++ b/big\n@@ -1,100001 +1,100001 @@\n-old line 0\n", 0), 0u);
  EXPECT_NE(diff.find("more lines not shown]\n"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::tools::builtin
