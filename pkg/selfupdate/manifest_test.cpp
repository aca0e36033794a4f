#include "pkg/selfupdate/manifest.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/httpclient/test_server.h"
#include "pkg/selfupdate/fetch.h"

namespace pelmo::selfupdate {
namespace {

using httpclient::testing::TestConn;
using httpclient::testing::TestServer;

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2.0", "1.2", 0},
      {"1.10", "1.9", 1},
      {"1.02", "1.2", 0},
      {"+1", "1", 0},
      {"0.1.26", "0.1.27", -1},
      {"0.1.26", "0.1.9", 1},
      {" v0.2 ", "0.1.99", 1},
      // Text parts compare as bytes: "2-beta" sorts after "2".
      {"1.2-beta", "1.2", 1},
      {"1.2", "1.2-beta", -1},
      // Only a lower-case v is dropped.
      {"V1.2", "1.2", 1},
      {"", "0", -1},
      {"", "1", -1},
      // A part past 64 bits is text: "9..." sorts after "1...".
      {"1.99999999999999999999", "1.10000000000000000000", 1},
      {"1.18446744073709551616", "1.2", -1},
      {"-1", "0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(IsNewer, DevelopmentBuildsAndReleases) {
  struct Case {
    const char* entry;
    const char* running;
    bool want;
  } cases[] = {
      {"0.1.0", "", true},  {"", "dev", true},      {"0.1.0", "dev", true},
      {"0.1.0", " dev", false},  // not exactly "dev": compared as a version ("dev" sorts after "0")
      {"0.1.27", "0.1.26", true}, {"0.1.26", "0.1.26", false}, {"0.1.25", "0.1.26", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(PlatformEntry{"u", "", c.entry, ""}, c.running), c.want) << c.entry << " / " << c.running;
  }
  EXPECT_EQ(DisplayVersion(""), "dev");
  EXPECT_EQ(DisplayVersion("0.2"), "0.2");
}

TEST(ParseManifest, RecordsAndEntries) {
  const std::string key(PlatformKey());
  auto m = ParseManifest(R"({"version":"0.2.0","notes":"n","extra":{"deep":[1]},
      "platforms":{")" + key + R"(":{"url":"https://h/p.zip","filename":"pelmo","version":"0.2.0",
      "sha256":"AB","more":true},"windows_amd64":null}})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->notes, "n");
  auto e = EntryForHost(*m);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->url, "https://h/p.zip");
  EXPECT_EQ(e->sha256, "AB");

  struct Bad {
    std::string body;
    std::string want;  // the error text (ParseManifest or EntryForHost)
  } bad[] = {
      {R"({"platforms":{}})", "升级清单里没有本平台 \"" + key + "\" 的构建"},
      {R"({"platforms":{")" + key + R"(":null}})", "升级清单里没有本平台 \"" + key + "\" 的构建"},
      {R"({"platforms":{")" + key + R"(":{"url":""}}})", "升级清单 \"" + key + "\" 缺少下载地址"},
      {R"({"platforms":{")" + key + R"(":{"url":5}}})", "platforms." + key + ".url: "},
      {R"([1,2])", ""},
      {R"({"platforms":)", ""},
  };
  for (const auto& b : bad) {
    auto parsed = ParseManifest(b.body);
    std::string text;
    if (!parsed) {
      text = parsed.error().Text();
    } else {
      auto entry = EntryForHost(*parsed);
      ASSERT_FALSE(entry) << b.body;
      text = entry.error().Text();
    }
    EXPECT_EQ(text.rfind(b.want, 0), 0u) << b.body << " gave " << text;
  }
}

TEST(CheckAddress, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://releases.example/m.json", true},
      {"HTTPS://releases.example/m.json", true},
      {"http://127.0.0.1:8000/m.json", true},
      {"http://127.9.9.9/m.json", true},
      {"http://localhost:9/m.json", true},
      {"http://[::1]:9/m.json", true},
      {"http://releases.example/m.json", false},
      {"http://10.0.0.1/m.json", false},
      {"http://127.0.0.1.evil.example/m.json", false},
      {"http://127.0.0.1@evil.example/m.json", false},
      {"https://user:pw@releases.example/m.json", false},
      {"file:///etc/passwd", false},
      {"ftp://releases.example/m.json", false},
      {"releases.example/m.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckAddress(c.url)), c.ok) << c.url;
  auto refused = CheckAddress("http://u:secret@mirror.example/m.json?sig=topsecret#x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "拒绝升级地址 http://mirror.example/m.json：只接受 https://（http:// 仅限本机回环地址）");
}

// A loopback server answering every request with one status and body.
struct Fixed {
  int status;
  std::string body;
  std::string extra_headers;
};

std::unique_ptr<TestServer> Serve(Fixed f, std::atomic<int>* hits = nullptr) {
  return std::make_unique<TestServer>([f, hits](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      if (hits) ++*hits;
      c.Send(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", f.status, f.body.size(), f.extra_headers,
                         f.body));
    }
  });
}

TEST(FetchManifest, StatusSizeAndDecodeFailures) {
  const std::string key(PlatformKey());
  const std::string good = R"({"notes":"n","platforms":{")" + key + R"(":{"url":"https://h/p.zip","version":"1"}}})";
  // One JSON document just past the cap: a string of padding.
  const std::string huge = R"({"notes":")" + std::string(kMaxManifestBytes, 'x') + R"("})";
  struct Case {
    Fixed reply;
    std::string want_err;  // empty: success
  } cases[] = {
      {{200, good, ""}, ""},
      {{404, "nope", ""}, "拉取升级清单失败: HTTP 404"},
      {{200, "not json", ""}, "解析升级清单失败: "},
      {{200, huge, ""}, "拉取升级清单失败: 清单超过 1048576 字节"},
  };
  for (const auto& c : cases) {
    auto server = Serve(c.reply);
    auto m = FetchManifest(kit::Context::Background(), server->URL("/m.json"));
    if (c.want_err.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->notes, "n");
    } else {
      ASSERT_FALSE(m) << c.want_err;
      EXPECT_EQ(m.error().Text().rfind(c.want_err, 0), 0u) << m.error().Text();
    }
  }
}

TEST(FetchManifest, RefusedAddressesAreNeverContacted) {
  std::atomic<int> hits{0};
  auto server = Serve({200, "{}", ""}, &hits);
  auto none = FetchManifest(kit::Context::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "未配置升级清单地址（upgrade.manifest_url）");
  // The same server under a name that is not loopback.
  auto plain = FetchManifest(kit::Context::Background(),
                             fmt::format("http://127.0.0.1.nip.example:{}/m.json", server->port()));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("只接受 https://"), std::string::npos);

  // A redirect is checked before it is followed: to plain http elsewhere it
  // is refused without a connection; on loopback it is followed.
  const std::string key(PlatformKey());
  const std::string good = R"({"notes":"moved","platforms":{}})";
  TestServer redirecting([&](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      ++hits;
      if (req->target == "/away") {
        c.Send(httpclient::testing::Response(302, {{"Location", "http://mirror.invalid/m.json"}}, ""));
      } else if (req->target == "/near") {
        c.Send(httpclient::testing::Response(302, {{"Location", "real.json"}}, ""));
      } else {
        c.Send(httpclient::testing::Response(200, {}, good));
      }
    }
  });
  hits = 0;
  auto away = FetchManifest(kit::Context::Background(), redirecting.URL("/away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().Text(),
            "拉取升级清单失败: 拒绝升级地址 http://mirror.invalid/m.json：只接受 https://（http:// 仅限本机回环地址）");
  EXPECT_EQ(hits.load(), 1) << "only the redirecting server was asked";
  auto near = FetchManifest(kit::Context::Background(), redirecting.URL("/near"));
  ASSERT_TRUE(near) << near.error().Text();
  EXPECT_EQ(near->notes, "moved");
}

TEST(ResolveLocation, Table) {
  struct Case {
    const char* base;
    const char* loc;
    const char* want;
  } cases[] = {
      {"https://h/a/b.json?q", "https://o/x", "https://o/x"},
      {"https://h/a/b.json?q", "//o/x", "https://o/x"},
      {"https://h:8/a/b.json?q", "/x", "https://h:8/x"},
      {"https://h/a/b.json?q", "c.zip", "https://h/a/c.zip"},
      {"https://h", "c.zip", "https://h/c.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ResolveLocation(c.base, c.loc), c.want) << c.base << " + " << c.loc;
}

}  // namespace
}  // namespace pelmo::selfupdate
