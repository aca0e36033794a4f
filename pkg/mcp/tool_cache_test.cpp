/*
 * Checks the cache from its key up to its behaviour under faults and races, mostly against real
 * files in temporary directories. The key and name tests fix the exact bytes that are hashed and
 * the characters a file name may hold. The cache tests then save, load and inspect the file, its
 * mode and its neighbours, using a fault-injecting environment where a write or read must break.
 * The last test covers how a server entry is recognised as HTTP and built from the configuration.
 */
#include "pkg/mcp/tool_cache.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/platform/fault_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::mcp {
namespace {

// Sets just the fields that the key and the file name depend on; the rest keep their defaults.
ServerSpec Spec(std::string name, std::string command, std::vector<std::string> args = {},
                std::map<std::string, std::string> env = {}) {
  ServerSpec s;
  s.name = std::move(name);
  s.command = std::move(command);
  s.args = std::move(args);
  s.env = std::move(env);
  return s;
}

// Computes the expected key with its own hex formatting, so that a slip in CacheKey's digit loop
// is not mirrored here. The buffer holds 16 digits and the terminator: the last snprintf writes
// two digits at offset 14 and its zero at 16.
std::string Sha256Prefix(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 16);
}

// The s suffix keeps the zero bytes, where a plain C string would end at the first one. The digits
// 1 and 2 follow a full three-digit escape, because "\01" would be read as the single byte 1
// instead of a zero and the character '1'.
TEST(CacheKey, FeedsCommandArgsAndSortedEnvEachEndedByZero) {
  using namespace std::string_literals;
  // Env B=2, A=1 is fed sorted: A\0 1\0 B\0 2\0 after the command part.
  EXPECT_EQ(CacheKey(Spec("x", "node", {"a", "b"}, {{"B", "2"}, {"A", "1"}})),
            Sha256Prefix("node\0a\0b\0A\0001\0B\0002\0"s));
  // Without arguments and environment: the command and one zero byte.
  EXPECT_EQ(CacheKey(Spec("x", "node")), Sha256Prefix("node\0"s));
  EXPECT_EQ(CacheKey(Spec("x", "node")).size(), 16u);
}

TEST(CacheKey, WhatChangesTheKeyAndWhatDoesNot) {
  const ServerSpec base = Spec("a", "srv", {"--x", "1"}, {{"K", "v"}});
  ServerSpec renamed = base;
  renamed.name = "b";
  renamed.type = "stdio";
  renamed.url = "http://x";
  renamed.headers = {{"Authorization", "Bearer t"}};
  renamed.timeout_seconds = 9;
  renamed.disabled = true;
  EXPECT_EQ(CacheKey(base), CacheKey(renamed));  // only command, args, env count
  EXPECT_NE(CacheFilePath("/d", base), CacheFilePath("/d", renamed));  // but the file differs by name

  // Each case departs from base in one respect. The last is the reason for the separators:
  // "--x","1" and "--x1" are the same characters when joined, but are fed as --x, zero, 1, zero
  // and as --x1, zero.
  struct Case {
    const char* what;
    ServerSpec spec;
  } cases[] = {
      {"argument changed", Spec("a", "srv", {"--x", "2"}, {{"K", "v"}})},
      {"arguments reordered", Spec("a", "srv", {"1", "--x"}, {{"K", "v"}})},
      {"env value changed", Spec("a", "srv", {"--x", "1"}, {{"K", "w"}})},
      {"command changed", Spec("a", "srv2", {"--x", "1"}, {{"K", "v"}})},
      {"argument split differently", Spec("a", "srv", {"--x1"}, {{"K", "v"}})},
  };
  for (const auto& c : cases) EXPECT_NE(CacheKey(base), CacheKey(c.spec)) << c.what;
}

TEST(SanitizeName, Table) {
  // The six bytes of the second entry are two code points, so two underscores are expected, not
  // six. The byte 0xff starts no valid sequence and still gives one.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my server/1", "my_server_1"}, {"\xe4\xb8\xad\xe6\x96\x87", "__"}, {"", "server"},
      {"ok-name_2", "ok-name_2"},     {"a.b", "a_b"},                     {"\xff", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST(ToolCache, SaveThenLoadRoundTripsAndWritesTheFileFormat) {
  testkit::TempDir dir("mcpcache");
  const std::string cache = dir / "a/b";  // parents are created
  ServerSpec spec = Spec("fs", "node", {"srv.js"});
  // The first schema is written in compact form because loading dumps it compactly, and the
  // comparison below is on the text. The second tool's empty schema is stored as null and must
  // come back empty.
  std::vector<Tool> tools = {{"read", "Reads a file", R"({"type":"object","properties":{"p":{"type":"string"}}})"},
                             {"noschema", "", ""}};
  ASSERT_TRUE(SaveCachedTools(cache, tools, spec));
  const std::string path = CacheFilePath(cache, spec);
  EXPECT_EQ(testkit::FileMode(path), 0600);
  EXPECT_EQ(testkit::FileMode(cache), 0700);
  EXPECT_EQ(testkit::FileMode(dir / "a"), 0700);
  std::string text = testkit::ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the member order as well as the two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"server\": \"fs\",\n  \"command\": \"node\",\n  \"args\": [", 0), 0u) << text;
  auto loaded = LoadCachedTools(cache, spec);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, tools);

  // No arguments: "args" is null.
  ServerSpec bare = Spec("bare", "srv");
  ASSERT_TRUE(SaveCachedTools(cache, tools, bare));
  auto doc = nlohmann::json::parse(testkit::ReadFile(CacheFilePath(cache, bare)));
  EXPECT_TRUE(doc["args"].is_null());
}

TEST(ToolCache, MissesAndNoOps) {
  testkit::TempDir dir("mcpcache");
  ServerSpec spec = Spec("s", "srv");
  const std::string path = CacheFilePath(dir.path(), spec);
  std::vector<Tool> one = {{"t", "d", "{}"}};

  EXPECT_FALSE(LoadCachedTools("", spec));         // no cache dir
  EXPECT_FALSE(LoadCachedTools(dir.path(), spec));  // no file
  // The inputs stop the load at different points: text that does not parse, a well-formed but
  // empty list, a "tools" value that is no array, a top-level array and an empty file.
  for (const char* bad : {"{not json", R"({"server":"s","tools":[]})", R"({"tools":"x"})", "[1]", ""}) {
    ASSERT_TRUE(testkit::WriteFile(path, bad));
    EXPECT_FALSE(LoadCachedTools(dir.path(), spec)) << bad;
  }
  // Saving an empty list or to no directory writes nothing and is no error.
  ASSERT_TRUE(SaveCachedTools(dir.path(), one, spec));
  // The file now holds a good list, so an empty save that wrote or removed anything would show as
  // a difference.
  const std::string before = testkit::ReadFile(path);
  EXPECT_TRUE(SaveCachedTools(dir.path(), {}, spec));
  EXPECT_EQ(testkit::ReadFile(path), before);
  EXPECT_TRUE(SaveCachedTools("", one, spec));
}

TEST(ToolCache, SaveFailsWhenTheDirectoryCannotBeMade) {
  testkit::TempDir dir("mcpcache");
  // A regular file stands where a parent directory is needed. That fails for root as well, which a
  // directory closed by its mode bits would not.
  ASSERT_TRUE(testkit::WriteFile(dir / "file", "x"));
  EXPECT_FALSE(SaveCachedTools(dir / "file/sub", {{"t", "", ""}}, Spec("s", "srv")));
}

// A save that breaks on the way (full disk, a short write the disk then
// refuses to finish, a failed rename) is an error, and the cache file a
// later session loads is still the previous one, whole; a read that fails
// is a miss.
TEST(ToolCache, AFailedSaveKeepsThePreviousCacheWholeAndIsAnError) {
  const auto cases = platform::AtomicSaveFaults("*.tmp-*", "*.json", 9);
  const ServerSpec spec = Spec("fs", "node", {"srv.js"});
  const std::vector<Tool> old_tools = {{"read", "Reads a file", "{}"}};
  const std::vector<Tool> new_tools = {{"read", "Reads a file", "{}"}, {"write", "Writes a file", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("mcpcache");
    // Each case gets a fresh directory and environment, so no fault or file carries over from the
    // one before.
    platform::FaultEnv env;
    ASSERT_TRUE(SaveCachedTools(dir.path(), old_tools, spec, env));
    const std::string before = testkit::ReadFile(CacheFilePath(dir.path(), spec));
    // The faults are added only after the first save has succeeded; otherwise there would be no
    // previous file to keep.
    for (const platform::Fault& f : c.faults) env.Add(f);
    EXPECT_FALSE(SaveCachedTools(dir.path(), new_tools, spec, env)) << "a save that did not happen is no success";
    EXPECT_EQ(testkit::ReadFile(CacheFilePath(dir.path(), spec)), before);
    auto loaded = LoadCachedTools(dir.path(), spec, env);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, old_tools);
    // A failed save must also clear away its temporary file, or leftovers would pile up beside the
    // cache.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
  testkit::TempDir dir("mcpcache");
  platform::FaultEnv env;
  ASSERT_TRUE(SaveCachedTools(dir.path(), old_tools, spec, env));
  // A valid file is in place, so the miss can come only from the failing read and not from an
  // absent file.
  env.Add({.op = platform::EnvOp::kRead, .err = EIO});
  EXPECT_FALSE(LoadCachedTools(dir.path(), spec, env)) << "a cache that cannot be read is a miss";
}

TEST(ToolCache, SaveKeepsTheCacheToItsOwner) {
  // Caches written before the cache was kept private: an open directory of
  // ours is closed, an open file replaced by a private one; a directory
  // another account owns gets nothing written into it.
  testkit::TempDir dir("mcpcache");
  ServerSpec spec = Spec("s", "srv");
  const std::vector<Tool> one = {{"t", "d", "{}"}};
  // Our own directory comes first, so that case has already run when the second one skips the test
  // for want of root.
  struct Case {
    const char* name;
    uid_t owner;
    bool saves;
  } cases[] = {
      {"open directory of ours", ::geteuid(), true},
      {"directory of another account", 65534, false},
  };
  for (const auto& tc : cases) {
    const std::string cache = dir / tc.name;
    ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the umask; chmod makes it exactly 0755.
    ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
    // The text "old" is a marker: it tells whether the save replaced the file or left it alone.
    ASSERT_TRUE(testkit::WriteFile(CacheFilePath(cache, spec), "old"));
    ASSERT_EQ(::chmod(CacheFilePath(cache, spec).c_str(), 0644), 0);
    if (tc.owner != ::geteuid() && ::chown(cache.c_str(), tc.owner, tc.owner) != 0) {
      GTEST_SKIP() << "chown needs root";
    }
    auto st = SaveCachedTools(cache, one, spec);
    EXPECT_EQ(static_cast<bool>(st), tc.saves) << tc.name;
    if (tc.saves) {
      EXPECT_EQ(testkit::FileMode(cache), 0700) << tc.name;
      EXPECT_EQ(testkit::FileMode(CacheFilePath(cache, spec)), 0600) << tc.name;
    } else {
      EXPECT_NE(st.error().Text().find("is not a directory of ours"), std::string::npos) << st.error().Text();
      // The refusal must come before any change, so the other account's directory keeps its mode
      // too.
      EXPECT_EQ(testkit::FileMode(cache), 0755) << tc.name;
      EXPECT_EQ(testkit::ReadFile(CacheFilePath(cache, spec)), "old") << tc.name;
    }
  }
}

TEST(ToolCache, ConcurrentSavesNeverLeaveATornFile) {
  // Writers of different lists race with a reader: every read is one of the
  // complete lists, never a mix or a cut-off file.
  testkit::TempDir dir("mcpcache");
  ServerSpec spec = Spec("s", "srv");
  std::vector<Tool> small = {{"a", "x", "{}"}};
  std::vector<Tool> big;
  // The descriptions alone come to 200 times 500, or 100000 bytes, against a few for the small
  // list, so a mix of the two or a cut-off file would not pass as either.
  for (int i = 0; i < 200; ++i) big.push_back({"tool" + std::to_string(i), std::string(500, 'd'), "{}"});
  // This save comes before the threads start, because the reader treats a missing file as a
  // failure.
  ASSERT_TRUE(SaveCachedTools(dir.path(), small, spec));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // Writer 0 begins with the small list and writer 1 with the big one, and both alternate. The
      // index w is captured by value since the loop variable is gone once the loop moves on.
      for (int i = 0; i < 50; ++i) (void)SaveCachedTools(dir.path(), (i + w) % 2 ? big : small, spec);
    });
  }
  int reads = 0;
  std::thread reader([&] {
    while (!stop) {
      auto got = LoadCachedTools(dir.path(), spec);
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got == small || *got == big);
      ++reads;
    }
  });
  // The writers are joined before stop is set, so the reader keeps loading until the last save is
  // done. The plain counter is read only after the reader has been joined.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
}

// The type is compared without regard to case or surrounding white space, but as a whole word:
// "https" and "sse" are not HTTP here. FromConfig stores the type trimmed and in lower case and
// the url trimmed, while headers and time-out pass through as given.
TEST(ServerSpec, IsHTTPAndFromConfig) {
  for (const char* t : {"http", " HTTP ", "Http\t"}) {
    ServerSpec s;
    s.type = t;
    EXPECT_TRUE(s.IsHTTP()) << t;
  }
  for (const char* t : {"", "stdio", "sse", "https"}) {
    ServerSpec s;
    s.type = t;
    EXPECT_FALSE(s.IsHTTP()) << t;
  }
  config::MCPServerConfig entry;
  entry.name = "n";
  entry.type = " HTTP ";
  entry.url = "  http://127.0.0.1:1/mcp \n";
  entry.headers = {{"Authorization", "Bearer x"}};
  entry.timeout_seconds = 5;
  ServerSpec s = ServerSpec::FromConfig(entry);
  EXPECT_EQ(s.type, "http");
  EXPECT_EQ(s.url, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(s.headers, entry.headers);
  EXPECT_EQ(s.timeout_seconds, 5);
}

}  // namespace
}  // namespace pelmo::mcp
