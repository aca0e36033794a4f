// What reaches the TOML parser: which files are read, and which texts are
// shown to it. Every row here once crashed, hung or silently misled a start.
#include "pkg/config/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/config/config_testutil.h"
#include "pkg/config/load.h"
#include "pkg/platform/fault_env.h"

namespace pelmo::config {
namespace {

using testing::ConfigDirs;
using testing::WriteFile;
namespace fs = std::filesystem;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A key of n dotted parts: a.a.a...
std::string DottedKey(size_t n) {
  std::string key = "a";
  for (size_t i = 1; i < n; ++i) key += ".a";
  return key;
}

struct TextCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: the text must merge
};

// Texts the parser must never see (it recursed until the stack ran out, or
// reached code it assumes unreachable), next to look-alikes that are fine.
TEST(ConfigTextTest, DeepNestingAndBadUTF8AreRefusedBeforeParsing) {
  const std::string deep_error = "nested more than 64 levels deep";
  const TextCase cases[] = {
      {"200k dotted key parts", DottedKey(200000) + " = 1\n", "line 1: keys, tables"},
      {"dotted key on line 3", "[agent]\n\n" + DottedKey(70) + " = 1\n", "line 3: keys, tables"},
      {"deep [table] header", "[" + DottedKey(100) + "]\n", "line 1: keys, tables"},
      {"header parts add to key parts", "[" + DottedKey(40) + "]\n" + DottedKey(40) + " = 1\n",
       "line 2: keys, tables"},
      {"32k nested arrays", "x = " + Repeat("[", 32768) + "\n", "line 1: keys, tables"},
      {"nested inline tables", "x = " + Repeat("{a = ", 1000) + "1" + Repeat("}", 1000) + "\n",
       "line 1: keys, tables"},
      {"arrays spanning lines", "x = [\n" + Repeat("[\n", 100) + "]\n", "line 64: keys, tables"},
      // U+FEFB, one byte short of a byte-order mark: the parser's whitespace
      // table has no answer for it and reaches code marked unreachable.
      {"broken byte-order mark", "\xef\xbb\xbb\x42",
       "line 1, column 1: character U+FEFB outside a string or comment"},
      {"quote inside a bare value", "0=0.E/\"0=w[\xef\xbb\xbb",
       "line 1, column 12: character U+FEFB outside a string or comment"},
      {"accented bare key", "[agent]\n  \xc3\xa9t\xc3\xa9 = 1\n",
       "line 2, column 3: character U+00E9 outside a string or comment"},
      {"escape of a non-ASCII character", "x = \"\"\"a\\\xe3\x80\x8c\"\"\"\n",
       "line 1, column 10: invalid escape sequence"},
      {"hiragana after a line-ending backslash", "x = \"\"\"\\\n   \xe3\x81\x82\"\"\"\n",
       "line 2, column 4: character U+3042 right after a line-ending backslash"},
      {"after a line-ending backslash and other whitespace",
       "x = \"\"\"\\\n\n\xef\xbb\xbf\n\xef\xba\xbf\"\"",
       "line 4, column 1: character U+FEBF right after a line-ending backslash"},
      {"bad byte in a string", "[agent]\ndefault_model = \"a\xff\"\n",
       "line 2, column 19: invalid UTF-8"},
      {"surrogate encoded", "x = \"\xed\xa0\x80\"\n", "invalid UTF-8"},
      {"byte-order mark after the start", "x = 1\n\xef\xbb\xbfy = 2\n",
       "line 2, column 1: character U+FEFF outside a string or comment"},
      // Fine: the scanner must not count what is not nesting.
      {"non-ASCII in strings, comments and quoted keys",
       "# \xc3\xa9t\xc3\xa9 \xe3\x82\xa2\n[agent]\ndefault_model = \"\xe3\x80\x8c\xe5\xbc\x95\xe3\x80\x8d\"\n"
       "[tools.aliases]\n\"\xc3\xa9\" = '\xef\xbb\xbb'\n",
       nullptr},
      {"Han character after a line-ending backslash",
       "[agent]\ndefault_mode = \"\"\"\\\n   \xe4\xb8\xad\"\"\"\n", nullptr},
      {"byte-order mark at the start", "\xef\xbb\xbf[agent]\ndefault_model = \"m\"\n", nullptr},
      {"dots inside strings and comments",
       "# " + DottedKey(500) + "\n[agent]\ndefault_model = \"" + DottedKey(500) + "\"\n", nullptr},
      {"brackets inside multi-line strings",
       "[agent]\ndefault_mode = '''\n" + Repeat("[{", 200) + "'''\ndefault_model = \"\"\"" +
           Repeat("[", 200) + "\\\"\"\"\"\n",
       nullptr},
      {"floats, dates and quoted dotted keys",
       "[compression]\ntrigger_token_ratio = 0.75\n[compression.sub_agent_extra_body]\n"
       "\"a.b.c.d.e.f.g.h\" = 1979-05-27T07:32:00.999Z\nx.y.z = [[1.5, 2.5], [3.5]]\n",
       nullptr},
      {"60 levels, just inside", DottedKey(30) + " = " + Repeat("[", 30) + Repeat("]", 30) + "\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto st = MergeTOML(cfg, c.text, "layer.toml");
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_EQ(text.rfind("config: config.merge: layer.toml: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    if (std::string_view(c.error).find("keys, tables") != std::string_view::npos) {
      EXPECT_NE(text.find(deep_error), std::string::npos) << text;
    }
  }
}

TEST(ConfigTextTest, ValuesBesideCheckedTextStillDecode) {
  Config cfg;
  auto st = MergeTOML(cfg,
                      "\xef\xbb\xbf[agent]\ndefault_model = \"m.n\"  # a.b.c\n"
                      "[compression.sub_agent_extra_body]\nx.y = { z = [1, {w = 2}] }\n",
                      "layer.toml");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(cfg.agent.default_model, "m.n");
  EXPECT_EQ(cfg.compression.sub_agent_extra_body.value().dump(),
            R"({"x":{"y":{"z":[1,{"w":2}]}}})");
}

using ConfigFileTest = ConfigDirs;

// Loads in another thread so that a read that blocks fails the test instead
// of hanging it; the FIFO's writer end then releases the stuck reader.
errs::Result<Config> LoadWithin(const fs::path& work, const fs::path& fifo = {}) {
  auto pending = std::async(std::launch::async, [w = work.string()] { return Load(w); });
  if (pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return pending.get();
  if (!fifo.empty()) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ADD_FAILURE() << "Load blocked";
  return pending.get();
}

// A configuration file (the project's can come with a cloned repository)
// that is a link to a device or a FIFO: reading /dev/zero grew the process
// without bound, and a FIFO without a writer blocked the start for ever.
TEST_F(ConfigFileTest, OnlyRegularFilesAreReadAndThoseOnlyUpToTheCap) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = root_ / "big.toml";
  WriteFile(big, "# big\n");
  fs::resize_file(big, detail::kMaxConfigBytes + 1);

  struct Case {
    const char* name;
    fs::path target;
    bool project;
    const char* error;
  };
  const Case cases[] = {
      {"user file links to /dev/zero", "/dev/zero", false, "a character device, not a regular file"},
      {"user file links to /dev/null", "/dev/null", false, "a character device, not a regular file"},
      {"user file links to a FIFO", fifo, false, "a FIFO, not a regular file"},
      {"user file past the size cap", big, false, "file is 4194305 bytes, larger than the 4194304 bytes allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.project ? ProjectFile() : UserFile();
    fs::create_directories(file.parent_path());
    fs::remove(file);
    fs::create_symlink(c.target, file);
    auto cfg = LoadWithin(work_dir_, c.target == fifo ? fifo : fs::path());
    fs::remove(file);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().op(), "config.merge");
    EXPECT_EQ(cfg.error().msg(), file.string());
    const std::string text = cfg.error().Text();
    EXPECT_NE(text.find("read " + file.string() + ": " + c.error), std::string::npos) << text;
  }
  // A project file that is a link (to a device, to a FIFO) lies in the
  // project's state folder, where no link is followed: passed over unread,
  // with a warning, before anything could read from it.
  for (const fs::path& target : {fs::path("/dev/zero"), fifo}) {
    SCOPED_TRACE(target.string());
    fs::create_directories(ProjectFile().parent_path());
    fs::create_symlink(target, ProjectFile());
    auto cfg = LoadWithin(work_dir_, target == fifo ? fifo : fs::path());
    fs::remove(ProjectFile());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    ASSERT_EQ(cfg->warnings.size(), 1u);
    EXPECT_TRUE(cfg->warnings[0].starts_with(ProjectFile().string() + " is not read: ")) << cfg->warnings[0];
  }
}

// A user file that exists but cannot be reached must stop the start with the
// reason, not silently hand the user the built-in defaults.
TEST_F(ConfigFileTest, AnUnreachableUserFileIsAnErrorNeverTakenForNone) {
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    std::string path;  // what the error names
    const char* reason;
  };
  const fs::path user_file = UserFile();
  const Case cases[] = {
      {"dangling link", [&] { fs::create_directories(user_dir_);
                              fs::create_symlink(root_ / "gone.toml", user_file); },
       user_file.string(), "dangling symbolic link"},
      {"looping link", [&] { fs::create_directories(user_dir_);
                             fs::create_symlink(user_file, user_file); },
       user_file.string(), "Too many levels of symbolic links"},
      {"state directory is a dangling link", [&] { fs::create_symlink(root_ / "gone", user_dir_); },
       user_dir_.string(), "dangling symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_dir_);
    c.lay_out();
    auto cfg = Load(work_dir_.string());
    ASSERT_FALSE(cfg) << "loaded with provider " << cfg->agent.default_provider;
    EXPECT_EQ(cfg.error().op(), "config.merge");
    EXPECT_EQ(cfg.error().msg(), user_file.string());
    const std::string text = cfg.error().Text();
    EXPECT_NE(text.find(c.path + ": " + c.reason), std::string::npos) << text;
  }
  // Where no file can be: no state directory at all, or a regular file in
  // its place. Both load the defaults.
  fs::remove_all(user_dir_);
  auto cfg = Load(work_dir_.string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  WriteFile(user_dir_, "not a directory\n");
  cfg = Load(work_dir_.string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.default_provider, "kilo-free");
}

TEST_F(ConfigFileTest, AStateDirectoryThatCannotBeSearchedIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  WriteFile(UserFile(), "[agent]\n");
  fs::permissions(user_dir_, fs::perms::none);
  auto cfg = Load(work_dir_.string());
  fs::permissions(user_dir_, fs::perms::owner_all);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("Permission denied"), std::string::npos) << cfg.error().Text();
}

// The same on a disk that refuses the look, whoever runs the test: a file
// that may be there is never taken for a missing one.
TEST_F(ConfigFileTest, AFileThatCannotBeLookedAtIsAnError) {
  WriteFile(UserFile(), "[agent]\ndefault_model = \"mine\"\n");
  platform::FaultEnv files;
  files.Add({.op = platform::EnvOp::kStat, .path = UserFile().string(), .err = EACCES});
  auto cfg = Load(files, work_dir_.string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().op(), "config.merge");
  EXPECT_NE(cfg.error().Text().find("stat " + UserFile().string() + ": Permission denied"), std::string::npos)
      << cfg.error().Text();
  // A link whose target can't be looked at is no missing file either.
  const fs::path target = root_ / "dotfiles" / "config.toml";
  WriteFile(target, "[agent]\n");
  fs::remove(UserFile());
  fs::create_symlink(target, UserFile());
  files.Clear();
  files.Add({.op = platform::EnvOp::kStat, .path = UserFile().string(), .skip = 1, .err = EIO});
  cfg = Load(files, work_dir_.string());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("stat " + UserFile().string() + ": Input/output error"), std::string::npos)
      << cfg.error().Text();
}

}  // namespace
}  // namespace pelmo::config
