#include "pkg/sessionproto/pidfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/platform/system.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::sessionproto {
namespace {

namespace fs = std::filesystem;

TEST(PIDFileText, KeysInOrderAndRoundTrip) {
  const PIDFile rec{4242, 35719, "2026-01-31T09:05:00Z", "/h/.pelmo/sessions", "ab12", ""};
  const std::string text = EncodePIDFile(rec);
  EXPECT_EQ(text,
            "{\n  \"pid\": 4242,\n  \"port\": 35719,\n  \"started_at\": \"2026-01-31T09:05:00Z\",\n"
            "  \"base_dir\": \"/h/.pelmo/sessions\",\n  \"token\": \"ab12\"\n}");
  auto back = DecodePIDFile(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->port, 35719);
  EXPECT_EQ(back->started_at, rec.started_at);
  EXPECT_EQ(back->base_dir, rec.base_dir);
  EXPECT_EQ(back->token, "ab12");
}

// The namespace the pid was taken in travels with it; a file without it
// (an older daemon's) reads as it always did, and is written back the same.
TEST(PIDFileText, ThePidNamespaceIsKeptAndLeftOutWhenUnknown) {
  PIDFile rec{4242, 35719, "2026-01-31T09:05:00Z", "/b", "ab12", "pid:[4026531836]"};
  const std::string text = EncodePIDFile(rec);
  EXPECT_TRUE(text.ends_with(",\n  \"token\": \"ab12\",\n  \"pid_ns\": \"pid:[4026531836]\"\n}")) << text;
  auto back = DecodePIDFile(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->pid_ns, "pid:[4026531836]");
  rec.pid_ns.clear();
  EXPECT_EQ(EncodePIDFile(rec).find("pid_ns"), std::string::npos);
  EXPECT_FALSE(DecodePIDFile(R"({"port":80,"pid_ns":7})")) << "a wrong type makes it no pid file of ours";
}

// Each row would catch a pid checked where it names nothing (another
// namespace's), or left unchecked where it does.
TEST(PIDFileText, APidIsSeenHereOnlyFromTheNamespaceItWasTakenIn) {
  const std::string ours = platform::PidNamespace();
  ASSERT_FALSE(ours.empty()) << "/proc/self/ns/pid cannot be read here";
  const struct {
    std::string pid_ns;
    bool seen;
  } cases[] = {
      {ours, true},
      {"", true},  // an older daemon's file: as before, the pid is checked
      {"pid:[1]", false},
  };
  for (const auto& c : cases) {
    PIDFile rec{4242, 80, "", "", "", c.pid_ns};
    EXPECT_EQ(PidSeenHere(rec), c.seen) << c.pid_ns;
  }
}

TEST(PIDFileText, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    int64_t port;        // when ok
    const char* token;   // when ok
    const char* error;   // part of the message when not ok
  };
  const Case cases[] = {
      // A file of an older daemon without a token reads with an empty one.
      {R"({"pid":1,"port":80,"started_at":"x","base_dir":"/b"})", true, 80, "", ""},
      {R"({"port":80,"token":null,"extra":[1,2]})", true, 80, "", ""},
      {R"({"port":81,"token":"t"})", true, 81, "t", ""},
      // Wrong types are not read as zero: the file is not ours.
      {R"({"port":"80"})", false, 0, "", "port: type must be integer, but is string"},
      {R"({"pid":1.5,"port":80})", false, 0, "", "pid: type must be integer, but is number"},
      {R"({"port":80,"token":7})", false, 0, "", "token: type must be string, but is number"},
      {R"({"port":80,"base_dir":{}})", false, 0, "", "base_dir: type must be string, but is object"},
      {R"({"port":80,"started_at":5})", false, 0, "", "started_at: type must be string, but is number"},
      {"null", false, 0, "", "not a JSON object"},
      {R"([1,2])", false, 0, "", "not a JSON object"},
      {R"({"port":)", false, 0, "", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto rec = DecodePIDFile(c.text);
    ASSERT_EQ(rec.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(rec->port, c.port) << c.text;
      EXPECT_EQ(rec->token, c.token) << c.text;
    } else {
      EXPECT_NE(rec.error().Text().find(c.error), std::string::npos) << c.text << ": " << rec.error().Text();
    }
  }
}

class PIDFileRead : public ::testing::Test {
 protected:
  testkit::TempDir scratch_{"pidfile-test"};
  fs::path dir_ = scratch_.path();
};

TEST_F(PIDFileRead, ReadsFileRefusesLinkAndOversize) {
  const fs::path real = dir_ / "real.pid";
  std::ofstream(real) << EncodePIDFile({1, 2, "", "", "tok", ""});
  auto rec = ReadPIDFile(real.string());
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->token, "tok");

  // Another account could place a link to a file of its own making.
  const fs::path link = dir_ / "link.pid";
  fs::create_symlink(real, link);
  auto via_link = ReadPIDFile(link.string());
  ASSERT_FALSE(via_link);
  EXPECT_NE(via_link.error().Text().find("symbolic link"), std::string::npos) << via_link.error().Text();

  const fs::path big = dir_ / "big.pid";
  std::ofstream(big) << std::string(65 << 10, ' ');
  auto too_big = ReadPIDFile(big.string());
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().Text().find("too large"), std::string::npos);

  auto missing = ReadPIDFile((dir_ / "none.pid").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("read "), std::string::npos);

  auto directory = ReadPIDFile(dir_.string());
  EXPECT_FALSE(directory);
}

}  // namespace
}  // namespace pelmo::sessionproto
