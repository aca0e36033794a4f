// MCP tool servers and the browser as a session gets them: a real
// config.toml under a temporary HOME, the real composition root, and real
// servers (@modelcontextprotocol/server-everything over stdio and HTTP,
// server-filesystem, @playwright/mcp driving Debian's chromium headless).
// Checks what the model is offered (valid, distinct names; hidden browser
// backends), that calls reach the servers, that a second session takes the
// tools from the cache without starting anything, and that every child
// process ends with the session that started it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/compose/bundle.h"
#include "pkg/config/load.h"
#include "pkg/httpclient/test_server.h"
#include "pkg/kit/context.h"
#include "pkg/log/log.h"
#include "pkg/log/writer.h"
#include "pkg/mcp/client.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/registry.h"

namespace {

namespace fs = std::filesystem;
namespace agent = pelmo::agent;
namespace compose = pelmo::compose;
namespace tools = pelmo::tools;
using namespace std::chrono_literals;

// The trailing slash lets a test append a program name directly to get the full path.
const std::string kBin = std::string(PELMO_PEERS_DIR) + "/node_modules/.bin/";

// A missing file and one without execute permission both give false, so one check decides whether
// a test can run its peer.
bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Reads until end of file instead of asking for the size first, because files under /proc report a
// size of zero. A path that cannot be opened gives an empty string, which is what the process
// scans below get when a process exits between the directory listing and the read.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using pelmo::testkit::Eventually;

// Processes whose command line holds the marker (zombies excluded).
std::vector<int> ProcessesWith(const std::string& marker) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that are not processes, such as "self" or "meminfo", convert to 0 and are
    // skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
    // The program name in stat stands in parentheses and may itself hold spaces or parentheses, so
    // the last ')' is the one that ends it. In "42 (a) b) S 7" the state letter is two characters
    // after that last ')'; searching from the front would land inside the name.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmd = Slurp(fmt::format("/proc/{}/cmdline", pid));
    // The arguments in cmdline are separated by NUL bytes; with blanks in their place the command
    // line reads as one ordinary line of text.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(marker) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Our direct children that are still running.
int LiveChildren() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Starts just past ") ", so "17 (npm exec) S 12 ..." leaves "S 12 ...", and the two reads
    // below take the state and the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // Only processes whose parent is this test process count. A browser started by an MCP server
    // is a grandchild and is not seen here, which is why the browser test also searches by marker.
    if (ppid == ::getpid() && state != 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

// Looks the tool up with Get, not through a listing, so it also reaches tools that are hidden from
// the model. An unknown name becomes an error result, so a caller sees a failed expectation and
// not a null dereference.
tools::Result Call(tools::Registry& reg, const std::string& name, const std::string& args) {
  auto tool = reg.Get(name);
  if (!tool) return tools::ErrorResult("no tool " + name);
  tools::ExecEnv env;
  return tools::NormalizeOutcome(tool->Execute(pelmo::kit::Context::Background(), args, env));
}

// Uses List, while the stdio test walks ListAll: the browser test needs the view from which the
// hidden backends are absent.
std::set<std::string> Listed(const tools::Registry& reg) {
  std::set<std::string> out;
  for (const auto& t : reg.List("primary")) out.insert(t->Name());
  return out;
}

// A JSON string literal is also a valid TOML basic string for paths like these. The result carries
// its own quotes, so the config templates write command = {} without any. One test also uses it to
// quote a path inside JSON arguments.
std::string TomlString(const std::string& s) { return nlohmann::json(s).dump(); }

// The sessions run inside the test process, so HOME is changed for the whole process and the log
// is redirected to a buffer. A test writes its config first and then calls Build, which reads it
// through that HOME.
class MCPToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep tests that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / fmt::format("mcp-tools-e2e-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    proj_ = root_ / "proj";
    fs::create_directories(home_ / ".pelmo");
    fs::create_directories(proj_);
    // Must be read before HOME is overwritten, or TearDown would have nothing to restore.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    opts_.daemon_binary = (root_ / "no-mnemor").string();  // sessions here are not indexed
    // The log's console output goes to console_, where the tests look for the lines that a session
    // build writes.
    ASSERT_TRUE(pelmo::log::Init(pelmo::log::Level::kInfo, "", true, false, console_.writer()).has_value());
  }
  void TearDown() override {
    (void)pelmo::log::Init(pelmo::log::Level::kInfo, "", false, false);
    // An empty old_home_ means that there was no value to put back.
    if (!old_home_.empty()) ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // following Build loads it.
  void WriteConfig(const std::string& toml) { std::ofstream(home_ / ".pelmo" / "config.toml") << toml; }

  // Gives null, with a test failure recorded, when the config does not load or the session cannot
  // be built. A single MCP server that fails to start is not such a case: the bundle still comes
  // back and names it in mcp_failed_servers, which the HTTP test's retry depends on.
  std::unique_ptr<compose::DefaultBundle> Build() {
    auto cfg = pelmo::config::Load(proj_.string());
    EXPECT_TRUE(cfg) << cfg.error().Text();
    if (!cfg) return nullptr;
    auto b = compose::BuildDefault(*cfg, proj_.string(), opts_);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  fs::path root_, home_, proj_;
  std::string old_home_;
  compose::BuildOptions opts_;
  // Keeps collecting over all sessions of one test, so a check on a later session has to search
  // from a remembered offset.
  pelmo::log::MemoryBuffer console_;
};

TEST_F(MCPToolsE2E, StdioServersColdWarmAndClosedWithTheSession) {
  const std::string everything = kBin + "mcp-server-everything";
  const std::string filesystem = kBin + "mcp-server-filesystem";
  if (!Executable(everything) || !Executable(filesystem)) {
    PELMO_MISSING_PEER() << "the npm MCP servers are not installed under tests/peers";
  }
  std::ofstream(proj_ / "notes.txt") << "remember the milk\n";
  // The placeholders are numbered because {0} serves three entries, and the doubled braces leave a
  // literal inline table for env. Of the six servers three can start, "broken" has no program,
  // "streamy" has an unsupported type, and "off" is disabled.
  WriteConfig(fmt::format(R"(
[[mcp_servers]]
name = "everything"
command = {0}

[[mcp_servers]]
name = "files"
command = {1}
args = [{2}]

[[mcp_servers]]
name = "my server.v2"
command = {0}
env = {{ PELMO_E2E_COPY = "1" }}

[[mcp_servers]]
name = "broken"
command = {3}

[[mcp_servers]]
name = "streamy"
type = "sse"
url = "http://127.0.0.1:1/"

[[mcp_servers]]
name = "off"
command = {0}
disabled = true
)",
                          TomlString(everything), TomlString(filesystem), TomlString(proj_.string()),
                          TomlString((root_ / "no-such-server").string())));

  const std::regex valid("^[a-zA-Z0-9_-]{1,64}$");
  // Declared outside the block so that it outlives the first session and can be compared with the
  // names that later sessions build from the cache.
  std::set<std::string> cold_names;
  {
    auto b = Build();
    ASSERT_TRUE(b);
    // everything, files and "my server.v2" connect; broken and streamy are recorded as failures in
    // config order. The disabled server appears in neither list.
    ASSERT_EQ(b->mcp_clients.size(), 3u) << console_.Text();
    ASSERT_EQ(b->mcp_failed_servers.size(), 2u);
    EXPECT_EQ(b->mcp_failed_servers[0].name, "broken");
    EXPECT_NE(b->mcp_failed_servers[0].error.find("mcp[broken]"), std::string::npos) << b->mcp_failed_servers[0].error;
    EXPECT_EQ(b->mcp_failed_servers[1].name, "streamy");
    EXPECT_EQ(b->mcp_failed_servers[1].error, "unknown type \"sse\" (支持: 留空/stdio/http)");
    for (const auto& c : b->mcp_clients) EXPECT_TRUE(c->Connected()) << c->ServerName();
    EXPECT_NE(console_.Text().find("agent.mcp.started server=everything"), std::string::npos) << console_.Text();
    // One process for each connected server, so neither the failed entries nor the disabled one
    // left a child behind.
    EXPECT_EQ(LiveChildren(), 3);

    for (const auto& t : b->tools->ListAll("primary")) {
      EXPECT_TRUE(std::regex_match(t->Name(), valid)) << t->Name();
      // The double underscore joins server and tool name, which picks the MCP tools out from the
      // built-in ones.
      if (t->Name().find("__") != std::string::npos) cold_names.insert(t->Name());
    }
    EXPECT_TRUE(cold_names.count("everything__echo"));
    EXPECT_TRUE(cold_names.count("files__read_text_file"));
    EXPECT_FALSE(cold_names.count("my server.v2__echo")) << "a name vendors refuse";
    // The blank and the dot both become underscores. Only the prefix is compared because the
    // cleaned name carries a further suffix, which this test leaves open; the warm rounds check
    // that it stays the same.
    const auto cleaned = std::count_if(cold_names.begin(), cold_names.end(),
                                       [](const std::string& n) { return n.rfind("my_server_v2__echo_", 0) == 0; });
    EXPECT_EQ(cleaned, 1);

    auto echo = Call(*b->tools, "everything__echo", R"({"message":"hi there"})");
    EXPECT_FALSE(echo.is_error) << echo.Text();
    EXPECT_EQ(echo.Text(), "Echo: hi there");
    // In the format string the doubled braces become the JSON object's own, giving {"path":"..."}
    // with the quoted path inside.
    auto read = Call(*b->tools, "files__read_text_file", fmt::format(R"({{"path":{}}})", TomlString((proj_ / "notes.txt").string())));
    EXPECT_FALSE(read.is_error) << read.Text();
    EXPECT_NE(read.Text().find("remember the milk"), std::string::npos) << read.Text();
    // Outside the allowed directory: the server's own refusal, flagged.
    auto outside = Call(*b->tools, "files__read_text_file", R"({"path":"/etc/hostname"})");
    EXPECT_TRUE(outside.is_error) << outside.Text();
    auto description = b->tools->Get("everything__echo")->Description();
    EXPECT_EQ(description.rfind("[mcp:everything] ", 0), 0u) << description;
    // The session ends: so do its servers.
  }
  // The count has to reach zero before the warm part, or a server left from this session would be
  // taken for one started by the next.
  ASSERT_TRUE(Eventually([] { return LiveChildren() == 0; })) << LiveChildren() << " servers outlived their session";
  ASSERT_TRUE(fs::exists(home_ / ".pelmo" / "mcp_tool_cache"));

  // Warm: the tools come from the cache and nothing starts until a call.
  const size_t warm_start = console_.Text().size();
  for (int round = 0; round < 3; ++round) {
    // The previous session's server may still be on its way out.
    ASSERT_TRUE(Eventually([] { return LiveChildren() == 0; })) << LiveChildren();
    auto b = Build();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->mcp_clients.size(), 3u);
    // The clients exist without a connection, since the cache supplies the tool list.
    for (const auto& c : b->mcp_clients) EXPECT_FALSE(c->Connected()) << c->ServerName();
    EXPECT_EQ(LiveChildren(), 0) << "a cached server was started at session build";
    std::set<std::string> warm_names;
    for (const auto& t : b->tools->ListAll("primary")) {
      if (t->Name().find("__") != std::string::npos) warm_names.insert(t->Name());
    }
    EXPECT_EQ(warm_names, cold_names) << "names must not change between sessions";
    auto echo = Call(*b->tools, "everything__echo", R"({"message":"lazy"})");
    EXPECT_EQ(echo.Text(), "Echo: lazy");
    // The echo call started its own server and left the other two cached ones alone.
    EXPECT_EQ(LiveChildren(), 1);
    // Rebuilds never pile servers up: each session's end ends its own.
  }
  // Searching from warm_start keeps log lines of the cold session from satisfying this check.
  EXPECT_NE(console_.Text().find("agent.mcp.lazy server=files", warm_start), std::string::npos) << console_.Text();
  // The loop waits only at the start of each round, so the last round's server is waited for here.
  ASSERT_TRUE(Eventually([] { return LiveChildren() == 0; })) << LiveChildren();
}

TEST_F(MCPToolsE2E, HTTPServerTypeIsCaseAndBlankInsensitive) {
  const std::string everything = kBin + "mcp-server-everything";
  if (!Executable(everything)) PELMO_MISSING_PEER() << "@modelcontextprotocol/server-everything is not installed";
  const int port = pelmo::httpclient::testing::ClosedPort();
  pelmo::platform::SpawnOptions so;
  so.argv = {everything, "streamableHttp"};
  // The server learns its port from PORT and the session from the URL below, so both must use the
  // same number.
  so.env_overrides = {{"PORT", std::to_string(port)}};
  auto server = pelmo::platform::Spawn(so);
  ASSERT_TRUE(server) << server.error().Text();
  // The capitals and the blanks around type and url are the point of the test: the session
  // connects only if they are normalised first.
  WriteConfig(fmt::format("[[mcp_servers]]\nname = \"web\"\ntype = \"HTTP \"\nurl = \" http://127.0.0.1:{}/mcp \"\n", port));

  // Held outside the retry so that the bundle of the successful attempt stays alive for the calls
  // below. Each new attempt replaces the bundle of the one before.
  std::unique_ptr<compose::DefaultBundle> b;
  // The server needs a moment to listen; a failed start is recorded, so retry the build.
  ASSERT_TRUE(Eventually([&] {
    b = Build();
    return b && b->mcp_clients.size() == 1;
  })) << console_.Text();
  EXPECT_TRUE(b->mcp_failed_servers.empty());
  auto echo = Call(*b->tools, "web__echo", R"({"message":"over http"})");
  EXPECT_EQ(echo.Text(), "Echo: over http");
  EXPECT_FALSE(fs::exists(home_ / ".pelmo" / "mcp_tool_cache")) << "HTTP servers are never cached";
  // Closes the session but keeps the bundle, so the next call still has a registry to ask and must
  // get an error result back.
  b->Close();
  auto after = Call(*b->tools, "web__echo", R"({"message":"x"})");
  EXPECT_TRUE(after.is_error);
}

TEST_F(MCPToolsE2E, BrowserFacadesDrivePlaywrightAndChromium) {
  const std::string playwright = kBin + "playwright-mcp";
  if (!Executable(playwright)) PELMO_MISSING_PEER() << "@playwright/mcp is not installed";
  if (!Executable("/usr/bin/chromium")) PELMO_MISSING_PEER() << "Debian's chromium is not installed";

  // The paragraph starts as "waiting" and changes only when the button is clicked, taking its text
  // from the input. Reading "Hello, Ada!" later therefore proves that both the typing and the
  // click reached the page.
  const std::string page =
      "<html><head><title>Greeter</title></head><body><h1>Pelmo greeter</h1>"
      "<input id=\"name\" aria-label=\"Your name\">"
      "<button id=\"go\" onclick=\"document.getElementById('out').textContent="
      "'Hello, '+document.getElementById('name').value+'!'\">Greet</button>"
      "<p id=\"out\">waiting</p></body></html>";
  // Each request gets the same page whatever its path, and the loop serves further requests on the
  // same connection until reading or sending fails.
  pelmo::httpclient::testing::TestServer site([&](pelmo::httpclient::testing::TestConn& c) {
    while (c.ReadRequest()) {
      if (!c.Send(pelmo::httpclient::testing::Response(200, {{"Content-Type", "text/html"}}, page))) return;
    }
  });

  // A marker on chromium's command line finds its processes afterwards.
  const std::string marker = fmt::format("--pelmo-e2e-marker={}", ::getpid());
  // nlohmann::json turns a list of pairs that start with a string into an object, and the plain
  // list of strings under "args" into an array. The marker travels in that array to chromium's
  // command line.
  nlohmann::json pw_config = {
      {"browser",
       {{"browserName", "chromium"},
        {"isolated", true},
        {"launchOptions",
         {{"executablePath", "/usr/bin/chromium"},
          {"headless", true},
          {"chromiumSandbox", false},
          {"args",
           {"--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run", marker}}}}}},
      {"outputDir", (root_ / "pw-out").string()},
  };
  std::ofstream(root_ / "playwright.json") << pw_config.dump(2);
  // The last two operations are edge cases: close has blanks around its tool name, and hover holds
  // nothing but blanks.
  WriteConfig(fmt::format(R"(
[[mcp_servers]]
name = "playwright"
command = {}
args = ["--config", {}, "--headless", "--isolated", "--no-sandbox", "--executable-path", "/usr/bin/chromium"]
timeout_seconds = 120

[tools.aliases]
web_fetch = "playwright__browser_navigate"

[browser]
artifact_dir = "artifacts"

[browser.operations]
navigate = "playwright__browser_navigate"
snapshot = "playwright__browser_snapshot"
type = "playwright__browser_type"
click = "playwright__browser_click"
eval = "playwright__browser_evaluate"
close = " playwright__browser_close "
hover = "  "
)",
                          TomlString(playwright), TomlString((root_ / "playwright.json").string())));

  {
    auto b = Build();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->mcp_clients.size(), 1u) << console_.Text();
    // Six of the seven operations count: the padded close is accepted and the blank hover is
    // dropped. Each of the six names a different backend tool, hence six hidden ones as well.
    EXPECT_NE(console_.Text().find("agent.browser.registered ops=6"), std::string::npos) << console_.Text();
    EXPECT_NE(console_.Text().find("raw_mcp_hidden=6"), std::string::npos) << console_.Text();

    const auto listed = Listed(*b->tools);
    // The list mixes facades (browser_...) with raw backends (playwright__...). Both kinds are
    // missing from the model's listing, yet Get still finds them.
    for (const char* hidden : {"browser_navigate", "browser_click", "playwright__browser_click",
                               "playwright__browser_close", "playwright__browser_evaluate"}) {
      EXPECT_FALSE(listed.count(hidden)) << hidden << " is offered to the model";
      EXPECT_NE(b->tools->Get(hidden), nullptr) << hidden << " must stay callable";
    }
    EXPECT_TRUE(listed.count("playwright__browser_tabs")) << "unmapped backends stay listed";
    EXPECT_EQ(b->tools->Get("browser_hover"), nullptr);
    EXPECT_NE(b->tools->Get("browser_click")->Description().find("[backend playwright__browser_click] "),
              std::string::npos);

    // The steps from here on build on each other, so a failed one ends the test with ASSERT
    // instead of letting the next act on the wrong page.
    auto nav = Call(*b->tools, "browser_navigate", nlohmann::json{{"url", site.URL("/")}}.dump());
    ASSERT_FALSE(nav.is_error) << nav.Text();
    auto snap = Call(*b->tools, "browser_snapshot", "{}");
    ASSERT_FALSE(snap.is_error) << snap.Text();
    std::smatch box, button;
    // Needs a name of its own: the match results point into this string, so it must live as long
    // as they are used.
    const std::string snapshot = snap.Text();
    // The snapshot labels elements with references, and the group captures just that label: a line
    // with textbox "Your name" and [ref=e5] yields "e5", which browser_type then takes as its
    // target. The dot does not cross a line break, so the reference comes from the same line.
    ASSERT_TRUE(std::regex_search(snapshot, box, std::regex(R"(textbox "Your name".*\[ref=(e\d+)\])"))) << snapshot;
    ASSERT_TRUE(std::regex_search(snapshot, button, std::regex(R"(button "Greet".*\[ref=(e\d+)\])"))) << snapshot;

    auto typed = Call(*b->tools, "browser_type",
                      nlohmann::json{{"element", "name box"}, {"target", box[1].str()}, {"text", "Ada"}}.dump());
    ASSERT_FALSE(typed.is_error) << typed.Text();
    auto clicked =
        Call(*b->tools, "browser_click", nlohmann::json{{"element", "Greet button"}, {"target", button[1].str()}}.dump());
    ASSERT_FALSE(clicked.is_error) << clicked.Text();
    auto read = Call(*b->tools, "browser_eval", R"({"function":"() => document.getElementById('out').textContent"})");
    ASSERT_FALSE(read.is_error) << read.Text();
    EXPECT_NE(read.Text().find("Hello, Ada!"), std::string::npos) << read.Text();
    // Shows that the marker does find chromium, without which the empty search after the session
    // would prove nothing.
    EXPECT_FALSE(ProcessesWith(marker).empty()) << "chromium runs while the session does";

    // web_fetch routed through the browser by [tools].aliases.
    auto fetched = Call(*b->tools, "web_fetch", nlohmann::json{{"url", site.URL("/")}, {"raw", true}}.dump());
    ASSERT_FALSE(fetched.is_error) << fetched.Text();
    // The aliased result opens with a header naming the backend, which shows that the call went
    // through the browser and not through the built-in fetch.
    EXPECT_EQ(fetched.Text().rfind("mcp_alias=playwright__browser_navigate; bytes=", 0), 0u) << fetched.Text();
    EXPECT_NE(fetched.Text().find("\nsource=mcp:playwright__browser_navigate\n"), std::string::npos);
    EXPECT_NE(fetched.Text().find("Page Title: Greeter"), std::string::npos) << fetched.Text();
  }
  // The session's end ends the server and the browser it drove.
  EXPECT_TRUE(Eventually([&] { return LiveChildren() == 0 && ProcessesWith(marker).empty(); }, 60s))
      << ProcessesWith(marker).size() << " chromium processes left";
}

}  // namespace
