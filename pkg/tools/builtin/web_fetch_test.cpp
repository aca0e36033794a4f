#include "pkg/tools/builtin/web_fetch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpclient/test_server.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using httpclient::testing::TestConn;
using httpclient::testing::TestServer;
using nlohmann::json;
using testing::Call;

// zlib's own compressors: gzip (windowBits 31) or the zlib format (15).
std::string Compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A loopback site: each path gives a canned response.
class Site {
 public:
  using Route = std::function<std::string(const httpclient::testing::TestRequest&)>;
  Site()
      : server_([this](TestConn& c) {
          while (auto req = c.ReadRequest()) {
            Route route;
            {
              std::lock_guard lock(mu_);
              const std::string path = req->target.substr(0, req->target.find('?'));
              auto it = routes_.find(path);
              if (it != routes_.end()) route = it->second;
            }
            const std::string resp = route ? route(*req) : httpclient::testing::Response(404, {}, "<h1>gone</h1>");
            if (!c.Send(resp)) return;
          }
        }) {}

  void Add(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  void AddStatic(const std::string& path, std::string response) {
    Add(path, [response](const auto&) { return response; });
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  std::vector<httpclient::testing::TestRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  TestServer server_;
};

// The seam: the tool with a client that may reach loopback, since the test
// site lives there. Everything else is the session's setting.
std::shared_ptr<WebFetchTool> LoopbackTool(std::map<std::string, std::string> aliases = {},
                                           std::weak_ptr<Registry> reg = {}) {
  httpclient::ClientOptions opts;
  opts.total_timeout = std::chrono::seconds(30);
  opts.max_redirects = 10;
  opts.max_response_bytes = 0;
  return std::make_shared<WebFetchTool>(std::make_shared<httpclient::Client>(opts), std::move(aliases), std::move(reg));
}

std::string Html(int status, std::string body, std::vector<httpkit::Headers::Field> extra = {}) {
  extra.insert(extra.begin(), {"Content-Type", "text/html; charset=utf-8"});
  return httpclient::testing::Response(status, extra, body);
}

TEST(WebFetch, RefusesURLsWithoutExactScheme) {
  auto tool = LoopbackTool();
  ExecEnv env;
  for (const char* url : {"HTTP://example.com", " http://example.com", "ftp://x", "example.com", ""}) {
    Result r = Call(*tool, env, {{"url", url}});
    EXPECT_TRUE(r.is_error) << url;
    EXPECT_EQ(r.Text(), "url must start with http:// or https://") << url;
  }
  Result bad = Call(*tool, env, {{"url", 5}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.Text().starts_with("invalid args: ")) << bad.Text();
}

TEST(WebFetch, DecodesBodiesAndSendsBrowserHeaders) {
  Site site;
  const std::string page = "<html><body><p>caf&eacute; &amp; cr\xc3\xa8me</p><script>x()</script></body></html>";
  site.AddStatic("/gzip", Html(200, Compress(page, 31), {{"Content-Encoding", " GZIP "}}));
  site.AddStatic("/deflate", Html(200, Compress(page, 15), {{"Content-Encoding", "deflate"}}));
  site.AddStatic("/br", Html(200, "<b>brotli?</b>", {{"Content-Encoding", "br"}}));
  site.AddStatic("/bad", Html(200, "not gzip at all", {{"Content-Encoding", "gzip"}}));
  site.AddStatic("/moved", httpclient::testing::Response(302, {{"Location", "/gzip"}}, ""));
  auto tool = LoopbackTool();
  ExecEnv env;

  struct Case {
    const char* path;
    std::string want_prefix;
    std::string want_text;
  } cases[] = {
      {"/gzip", "HTTP 200 OK; content_type=text/html; charset=utf-8; bytes=" + std::to_string(page.size()) + "\n",
       "caf\xc3\xa9 & cr\xc3\xa8me"},
      {"/deflate", "HTTP 200 OK; content_type=text/html; charset=utf-8; bytes=", "caf\xc3\xa9 & cr\xc3\xa8me"},
      {"/br", "HTTP 200 OK;", "brotli?"},
      {"/moved", "HTTP 200 OK;", "caf\xc3\xa9 & cr\xc3\xa8me"},
      {"/missing", "HTTP 404 Not Found; content_type=; bytes=13\n", "gone"},
  };
  for (const auto& c : cases) {
    Result r = Call(*tool, env, {{"url", site.URL(c.path)}});
    EXPECT_FALSE(r.is_error) << c.path << ": " << r.Text();
    EXPECT_TRUE(r.Text().starts_with(c.want_prefix)) << c.path << ": " << r.Text();
    EXPECT_NE(r.Text().find("\nsource=builtin-http\n\n"), std::string::npos) << r.Text();
    EXPECT_TRUE(r.Text().ends_with("\n" + c.want_text)) << c.path << ": " << r.Text();
  }
  Result bad = Call(*tool, env, {{"url", site.URL("/bad")}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.Text().starts_with("fetch: decompress: ")) << bad.Text();

  auto reqs = site.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& h = reqs[0].headers;
  EXPECT_EQ(h.Get("Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(h.Get("Sec-Ch-Ua-Platform"), "\"Windows\"");
  EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "navigate");
  EXPECT_TRUE(h.Get("User-Agent").starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")) << h.Get("User-Agent");
}

TEST(WebFetch, BoundsBodyAndTextOnCharacterBoundaries) {
  Site site;
  // 5 MB page of two-byte letters: only the first MiB is read, and the
  // 64 KiB text cut never splits a letter.
  std::string big = "<p>";
  while (big.size() < 5 * 1000 * 1000) big += "\xc3\xa9";
  big += "</p>";
  site.AddStatic("/big", Html(200, big));
  site.AddStatic("/big.gz", Html(200, Compress(big, 31), {{"Content-Encoding", "gzip"}}));
  auto tool = LoopbackTool();
  ExecEnv env;
  for (const char* path : {"/big", "/big.gz"}) {
    Result r = Call(*tool, env, {{"url", site.URL(path)}});
    ASSERT_FALSE(r.is_error) << r.Text();
    EXPECT_NE(r.Text().find("; bytes=1048576\n"), std::string::npos) << path;
    EXPECT_TRUE(r.Text().ends_with("\n...(stripped text truncated)")) << path;
    EXPECT_TRUE(textutil::ValidUTF8(r.Text())) << path;
    EXPECT_LE(r.Text().size(), kWebFetchTextLimit + 200) << path;
    EXPECT_FALSE(r.truncated);
  }
}

TEST(WebFetch, ScriptShellGetsNotice) {
  Site site;
  std::string shell = "<html><head><script id=\"__NEXT_DATA__\">{}</script></head><body><div id=\"__next\">";
  shell += std::string(1200, 'w');
  shell += "</div>";
  while (shell.size() < 300000) shell += "<i></i>";
  site.AddStatic("/app", Html(200, shell));
  auto tool = LoopbackTool();
  ExecEnv env;
  Result r = Call(*tool, env, {{"url", site.URL("/app")}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_NE(r.Text().find("source=builtin-http\n[notice] JS-rendered Next.js ("), std::string::npos) << r.Text();
  EXPECT_NE(r.Text().find("B readable). This is an ORIGIN-LEVEL signal"), std::string::npos);
}

TEST(WebFetch, IntentGoesToSummaryModelUnlessRawOrMissing) {
  Site site;
  site.AddStatic("/p", Html(200, "<p>version 4.2 released</p>"));
  auto tool = LoopbackTool();

  std::vector<CompletionRequest> seen;
  ExecEnv env;
  env.summary_model_llm = [&](const kit::Context&, const CompletionRequest& req) -> errs::Result<std::string> {
    seen.push_back(req);
    return std::string("4.2");
  };
  Result r = Call(*tool, env, {{"url", site.URL("/p?q=a b")}, {"intent", "latest version"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_TRUE(r.Text().ends_with("\nsource=builtin-http\n[answer to intent]\n4.2")) << r.Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].max_tokens, kWebFetchAnswerTokens);
  EXPECT_EQ(seen[0].user, "URL: " + site.URL("/p?q=a+b") + "\nIntent: latest version\n\n--- 页面文本 ---\nversion 4.2 released");
  EXPECT_NE(seen[0].system.find("页面未提及/无相关内容"), std::string::npos);

  // A long page is cut for the prompt on a character boundary.
  std::string long_page = "<p>";
  for (int i = 0; i < 40000; ++i) long_page += "\xc3\xa9";
  site.AddStatic("/long", Html(200, long_page + "</p>"));
  r = Call(*tool, env, {{"url", site.URL("/long")}, {"intent", "x"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].user.ends_with("\n...(page truncated for prompt budget)"));
  EXPECT_TRUE(textutil::ValidUTF8(seen[1].user));
  EXPECT_LE(seen[1].user.size(), kWebFetchPromptLimit + 200);

  // raw wins over intent: no model call.
  r = Call(*tool, env, {{"url", site.URL("/p")}, {"intent", "x"}, {"raw", true}});
  EXPECT_TRUE(r.Text().ends_with("\n\nversion 4.2 released")) << r.Text();
  EXPECT_EQ(seen.size(), 2u);

  // A failing model falls back to the text.
  env.summary_model_llm = [](const kit::Context&, const CompletionRequest&) -> errs::Result<std::string> {
    return errs::Fail(errs::Error::Plain("model down"));
  };
  r = Call(*tool, env, {{"url", site.URL("/p")}, {"intent", "x"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(r.Text().ends_with("\n\nversion 4.2 released")) << r.Text();

  // No model at all: the text.
  ExecEnv bare;
  r = Call(*tool, bare, {{"url", site.URL("/p")}, {"intent", "x"}});
  EXPECT_TRUE(r.Text().ends_with("\n\nversion 4.2 released")) << r.Text();
}

// A stand-in backend for the alias route.
class RecordingTool : public Tool {
 public:
  RecordingTool(std::string name, Result answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string Description() const override { return "x"; }
  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv&) override {
    inputs.emplace_back(input);
    return answer_;
  }
  std::string InputSchema() const override { return "{}"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return name_; }
  std::vector<std::string> inputs;

 private:
  std::string name_;
  Result answer_;
};

TEST(WebFetch, AliasRoutesThroughRegisteredTool) {
  Site site;
  site.AddStatic("/p", Html(200, "<p>direct</p>"));
  auto reg = NewRegistry();
  Result answer;
  auto block = [](std::string type, std::string text) {
    llm::ContentBlock b;
    b.type = std::move(type);
    b.text = std::move(text);
    return b;
  };
  answer.content = {block("text", "<h1>via</h1> browser\n"), block("image", "ignored"), block("text", "second\n\n")};
  auto backend = std::make_shared<RecordingTool>("pw__fetch", answer);
  reg->Register(backend);

  ExecEnv env;
  // Not registered: plain HTTP.
  auto missing = LoopbackTool({{"web_fetch", "nobody__fetch"}}, reg);
  Result r = Call(*missing, env, {{"url", site.URL("/p")}});
  EXPECT_TRUE(r.Text().ends_with("source=builtin-http\n\ndirect")) << r.Text();

  auto tool = LoopbackTool({{"web_fetch", " pw__fetch "}}, reg);
  r = Call(*tool, env, {{"url", "http://example.com/a?q=x y"}, {"intent", "i"}, {"raw", true}, {"wait", 3}});
  ASSERT_FALSE(r.is_error) << r.Text();
  // Each text block ends in one added line break; trailing ones are dropped.
  const std::string body = "<h1>via</h1> browser\n\nsecond";
  EXPECT_EQ(r.Text(), fmt::format("mcp_alias=pw__fetch; bytes={}\nsource=mcp:pw__fetch\n\nvia browser\n\nsecond",
                                  body.size()));
  ASSERT_EQ(backend->inputs.size(), 1u);
  EXPECT_EQ(json::parse(backend->inputs[0]), (json{{"url", "http://example.com/a?q=x+y"}, {"wait", 3}}));

  // A backend error result is reported without its text.
  reg->Register(std::make_shared<RecordingTool>("pw__fetch", ErrorResult("secret detail")));
  r = Call(*tool, env, {{"url", "http://example.com/"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "fetch: mcp alias pw__fetch returned error");
}

TEST(WebFetch, SessionClientRefusesThisMachine) {
  Site site;
  site.AddStatic("/p", Html(200, "<p>internal admin</p>"));
  auto tool = NewWebFetchTool({}, {});
  ExecEnv env;
  const std::string port = site.URL("/").substr(std::string("http://127.0.0.1:").size());  // "<port>/"
  for (std::string url : std::vector<std::string>{site.URL("/p"), "http://localhost:" + port + "p", "http://[::1]:" + port + "p",
                          "http://0.0.0.0:" + port + "p", "http://169.254.169.254/latest/meta-data/"}) {
    Result r = Call(*tool, env, {{"url", url}});
    EXPECT_TRUE(r.is_error) << url;
    EXPECT_TRUE(r.Text().starts_with("fetch: ")) << r.Text();
    EXPECT_NE(r.Text().find("address not allowed"), std::string::npos) << url << ": " << r.Text();
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST(NormalizeURL, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://h/p?q=a b&lang=中文", "http://h/p?q=a+b&lang=%E4%B8%AD%E6%96%87"},
      {"http://h/p?q=a%20b", "http://h/p?q=a+b"},
      {"http://h/p?a&&b", "http://h/p?a&&b"},
      {"http://h/p?k=%zz", "http://h/p?k=%25zz"},
      {"http://h/p?x=1=2", "http://h/p?x=1%3D2"},
      {"http://h/文档/a b", "http://h/%E6%96%87%E6%A1%A3/a%20b"},
      {"http://h/a%2Fb/c", "http://h/a%2Fb/c"},
      {"https://h:8443", "https://h:8443"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p#frag ment", "http://h/p#frag%20ment"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeRequestURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* bad : {"http://h/%zz", "http://h o/", "http://h/\x01"}) {
    EXPECT_FALSE(NormalizeRequestURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelmo::tools::builtin
