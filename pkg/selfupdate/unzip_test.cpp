/*
 * Builds small zip archives in temporary folders, runs Unzip on them and compares the returned
 * names, the files on disk and the exact error texts. Each archive gets a destination created
 * beforehand, so a missing folder cannot be the cause of a failure. Hostile paths, entry types and
 * size limits use archives from the WriteZip helper. The checksum case drives libzip directly,
 * because it has to control how the bytes are stored before altering one of them.
 */
#include "pkg/selfupdate/unzip.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/selfupdate/test_update.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::selfupdate {
namespace {
namespace fs = std::filesystem;
using testing::Files;
using testing::Snapshot;

TEST(Unzip, FlattensAndNeverLeavesTheDestination) {
  testkit::TempDir scratch("unzip");
  const std::string zip = scratch / "p.zip";
  const std::string dest = scratch / "x/y";
  fs::create_directories(dest);
  // Only the last path element counts: "a/../mnemor" and "b/mnemor" both become "mnemor", while
  // "bin/" and "c/.." give no file name and are passed over without failing the package.
  ASSERT_TRUE(testing::WriteZip(zip, {
                                         {"bin/", ""},
                                         {"bin/pelmo", "P"},
                                         {"../../escape", "E"},
                                         {"a/../mnemor", "M1"},
                                         {"b/mnemor", "M2"},  // same last element: the later one wins
                                         {"c/..", "dots"},
                                         {"tessmux", "T"},
                                     }));
  auto names = Unzip(zip, dest);
  ASSERT_TRUE(names) << names.error().Text();
  // A repeated name is reported once, at its first position, although its content comes from the
  // later entry.
  EXPECT_EQ(*names, (std::vector<std::string>{"pelmo", "escape", "mnemor", "tessmux"}));
  EXPECT_EQ(Snapshot(dest), (std::map<std::string, std::string>{
                                {"pelmo", "P"}, {"escape", "E"}, {"mnemor", "M2"}, {"tessmux", "T"}}));
  // From x/y, "../../escape" would resolve to the scratch root; the next check covers a climb of
  // just one level.
  EXPECT_FALSE(fs::exists(scratch / "escape"));
  EXPECT_FALSE(fs::exists(scratch / "x/escape"));
  EXPECT_EQ(testkit::FileMode(dest + "/pelmo") & 0100, 0100) << "executable";
}

// A link entry would land as a small text file holding its target and take
// a program's place; only plain files are ever extracted.
TEST(Unzip, OnlyPlainFilesAreExtracted) {
  testkit::TempDir scratch("unzip-types");
  struct Case {
    std::string name;
    // Holds file type bits and permissions together. With no type bits at all, as in plain 0755,
    // the entry still counts as a plain file.
    uint32_t mode;
    std::string want_err;  // empty: extracted
  } cases[] = {
      {"link", S_IFLNK | 0777, "升级包内 \"dist/pelmo\" 不是普通文件"},
      {"fifo", S_IFIFO | 0644, "升级包内 \"dist/pelmo\" 不是普通文件"},
      {"character device", S_IFCHR | 0644, "升级包内 \"dist/pelmo\" 不是普通文件"},
      {"socket", S_IFSOCK | 0755, "升级包内 \"dist/pelmo\" 不是普通文件"},
      {"plain file", S_IFREG | 0755, ""},
      {"permissions only", 0755, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = scratch / (c.name + ".zip");
    const std::string dest = scratch / c.name;
    fs::create_directories(dest);
    // The mode is set for dist/pelmo alone; the ordinary dist/mnemor beside it shows that one bad
    // entry stops the good one too.
    ASSERT_TRUE(testing::WriteZip(zip, {{"dist/pelmo", "/bin/sh"}, {"dist/mnemor", "M"}}, {{"dist/pelmo", c.mode}}));
    auto names = Unzip(zip, dest);
    if (c.want_err.empty()) {
      ASSERT_TRUE(names) << names.error().Text();
      EXPECT_EQ(Snapshot(dest), (std::map<std::string, std::string>{{"pelmo", "/bin/sh"}, {"mnemor", "M"}}));
      continue;
    }
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().Text(), c.want_err);
    EXPECT_TRUE(fs::is_empty(dest)) << "refused before anything is written";
  }
}

TEST(Unzip, LimitsAndDamageFailTheWholePackage) {
  testkit::TempDir scratch("unzip-limits");
  const std::string big(1000, 'b');
  struct Case {
    std::string name;
    Files files;
    // Per-entry cap first, then the cap on the sum. Both are inclusive: 1000 bytes pass {1000,
    // 1000}, while two such entries make 2000 and fail a total of 1999.
    UnzipLimits limits;
    std::string want_err;  // prefix
  } cases[] = {
      {"entry over its cap", {{"pelmo", "p"}, {"sub/mnemor", big}}, {999, 1 << 20},
       "升级包内 \"sub/mnemor\" 超过 999 字节"},
      {"entry at its cap", {{"pelmo", big}}, {1000, 1000}, ""},
      {"all entries over the total", {{"pelmo", big}, {"mnemor", big}}, {1000, 1999}, "升级包解压后超过 1999 字节"},
  };
  for (const auto& c : cases) {
    const std::string zip = scratch / (c.name + ".zip");
    const std::string dest = scratch / c.name;
    fs::create_directories(dest);
    ASSERT_TRUE(testing::WriteZip(zip, c.files)) << c.name;
    auto names = Unzip(zip, dest, c.limits);
    if (c.want_err.empty()) {
      EXPECT_TRUE(names) << c.name << ": " << names.error().Text();
      continue;
    }
    ASSERT_FALSE(names) << c.name;
    EXPECT_EQ(names.error().Text(), c.want_err) << c.name;
    // Refused by the recorded sizes, before anything was written.
    EXPECT_TRUE(fs::is_empty(dest)) << c.name;
  }

  // Not an archive at all.
  const std::string junk = scratch / "junk.zip";
  testkit::WriteFile(junk, "PK but not really");
  auto opened = Unzip(junk, scratch.path());
  ASSERT_FALSE(opened);
  // rfind with position 0 is a starts-with test, leaving the detail after the prefix open.
  EXPECT_EQ(opened.error().Text().rfind("打开升级包失败: ", 0), 0u) << opened.error().Text();

  // A stored entry whose bytes were changed after the archive was written:
  // its checksum no longer matches, and nothing of it counts as extracted.
  const std::string payload(4096, 'A');
  testkit::TempDir stored_dir("unzip-crc");
  const std::string stored = stored_dir / "s.zip";
  {
    int err = 0;
    zip_t* z = zip_open(stored.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // The final 0 leaves ownership with payload, which must stay alive until zip_close reads it.
    zip_source_t* src = zip_source_buffer(z, payload.data(), payload.size(), 0);
    zip_int64_t idx = zip_file_add(z, "pelmo", src, 0);
    ASSERT_GE(idx, 0);
    // Storing without compression keeps the payload verbatim in the archive, so the search below
    // can find it.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    // Closing is what writes the archive to disk, so it must come before the file is read back.
    ASSERT_EQ(zip_close(z), 0);
  }
  std::string raw = testkit::ReadFile(stored);
  size_t at = raw.find(payload.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // Overwriting one byte inside the 4096-byte payload keeps all sizes and offsets valid, so the
  // archive still opens and the failure comes from extraction.
  raw[at + 100] = 'B';
  testkit::WriteFile(stored, raw);
  const std::string dest = scratch / "crc";
  fs::create_directories(dest);
  auto damaged = Unzip(stored, dest);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text().rfind("解压 \"pelmo\" 失败: ", 0), 0u) << damaged.error().Text();
}

}  // namespace
}  // namespace pelmo::selfupdate
