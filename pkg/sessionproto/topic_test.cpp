#include "pkg/sessionproto/topic.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmo::sessionproto {
namespace {

// Go's own table for filepath.Clean on Unix; each row is a rule the topic of
// a directory depends on.
TEST(CleanPath, GoCases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is current dir.
      {"", "."},
      // Remove trailing slash.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Remove doubled slash.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // Remove . elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // Remove .. elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"../../..", "../../.."},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // A backslash is an ordinary character here.
      {"a\\b/../c", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
  }
  EXPECT_EQ(CleanPath("C:\\Work\\Proj\\"), "C:\\Work\\Proj\\");
}

TEST(TopicID, KnownDigests) {
  // Expected values are the first 16 hex digits of sha256 of the cleaned,
  // lower-cased text, computed outside this code.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"", ""},  // no cleaning and no hash for an empty path
      {".", "cdb4ee2aea69cc6a"},
      {"/", "8a5edab282632443"},
      {"/work/proj", "277ae841cc3b5609"},
      {"/Work/Proj/", "277ae841cc3b5609"},     // case and trailing separator
      {"//work/./proj", "277ae841cc3b5609"},   // doubled separator and "."
      {"/work/x/../proj", "277ae841cc3b5609"},  // ".." removes the element before it
      {"/WORK/PROJ/.", "277ae841cc3b5609"},
      {"C:\\Work\\Proj", "5dc91ed4206060c2"},  // backslashes become slashes after cleaning
      {"c:/work/proj", "5dc91ed4206060c2"},
      {"/ÜNÏCODE/ДОМ", "20ae5563b1490d95"},    // lower-casing beyond A-Z
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicID(c.path), c.want) << "path " << c.path;
  }
  EXPECT_NE(TopicID("/work/proj"), TopicID("/other/proj"));
  EXPECT_NE(TopicID("/mnt/a/proj"), TopicID("/mnt/b/proj"));
}

TEST(TopicID, EveryNonEmptyPathGivesAValidID) {
  for (const char* path : {".", "/", "relative/dir", "/a b/c", "\xff\xfe", "../.."}) {
    EXPECT_TRUE(ValidTopicID(TopicID(path))) << path;
  }
}

TEST(ValidTopicID, OnlySixteenLowerHexDigits) {
  const struct {
    const char* id;
    bool want;
  } cases[] = {
      {"0123456789abcdef", true},
      {"277ae841cc3b5609", true},
      {"", false},
      {"0123456789abcde", false},    // 15 digits
      {"0123456789abcdef0", false},  // 17 digits
      {"0123456789ABCDEF", false},   // upper case
      {"0123456789abcdeg", false},
      {"../../etc/passwd", false},
      {"0123456789abcd/f", false},
      {"0123456789abcd.f", false},
      {"0123456789abcde\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTopicID(c.id), c.want) << "id " << c.id;
  }
  EXPECT_FALSE(ValidTopicID(std::string("0123456789abcde\0", 16)));
}

}  // namespace
}  // namespace pelmo::sessionproto
