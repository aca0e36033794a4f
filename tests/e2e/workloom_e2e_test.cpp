// The workloom program as leader mode meets it: the real service on a free
// loopback port in a scratch directory, driven by the real command line with
// the argument orders the task-tree client uses, and its detail endpoint read
// over HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/client.h"
#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "pkg/workloom/workloom.h"
#include "tests/e2e/workloom_serve.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using pelmo::testkit::ReadFile;

class WorkloomE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool falls back on $WORKLOOM_TOKEN and ~/.workloom/token: neither
    // may be the tester's own.
    env_.Set("HOME", tmp_.path());
    env_.Unset("WORKLOOM_TOKEN");
    err_path_ = tmp_ / "serve.err";
    // The token comes from the file serve writes, not from our environment.
    auto started = pelmo::e2e::StartWorkloomServe(WORKLOOM_BIN, tmp_ / "data", tmp_.path(), err_path_);
    ASSERT_TRUE(started) << started.error().Text();
    serve_ = std::move(started->proc);
    server_ = started->server;
    token_ = started->token;
    ASSERT_EQ(token_.size(), 64u);
  }

  void TearDown() override {
    if (serve_ && !serve_->HasExited()) serve_->Terminate(2s);
    // Whatever happened, the token never reached the log.
    if (!token_.empty()) {
      EXPECT_EQ(ReadFile(err_path_).find(token_), std::string::npos);
    }
  }

  // The tool with the common arguments first, as the client runs it.
  pelmo::platform::ProcessResult Cli(std::vector<std::string> args, std::string token = "\x01",
                                     std::string input = "") {
    std::vector<std::string> argv = {WORKLOOM_BIN, "--token", token == "\x01" ? token_ : token, "--server", server_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = pelmo::testkit::RunChild(argv, std::move(input));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : pelmo::platform::ProcessResult{};
  }

  Json CliJSON(std::vector<std::string> args, std::string input = "") {
    auto r = Cli(args, "\x01", std::move(input));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  pelmo::testkit::TempDir tmp_{"workloom-e2e"};
  pelmo::testkit::ScopedEnv env_;
  std::string err_path_;
  std::unique_ptr<pelmo::platform::Process> serve_;
  std::string server_;
  std::string token_;
};

TEST_F(WorkloomE2E, TheClientsCommandLinesAgainstTheRealService) {
  EXPECT_EQ(pelmo::testkit::FileMode(tmp_ / "data"), 0700);
  EXPECT_EQ(pelmo::testkit::FileMode(tmp_ / "data/token"), 0600);
  EXPECT_EQ(pelmo::testkit::FileMode(tmp_ / "data/workloom.db"), 0600);

  Json root = CliJSON({"create", "Root goal", "--format", "json"});
  const int64_t root_id = root["id"];
  EXPECT_EQ(root["status"], "todo");
  const std::string root_s = std::to_string(root_id);

  // A model-written name and description that look like options.
  Json a = CliJSON({"create", "--format", "json", "--parent", root_s, "--desc=--status done", "--extra",
                    "purpose=write the plan,deliverable=plan.md", "--", "--summary evil"});
  const int64_t a_id = a["id"];
  EXPECT_EQ(a["name"], "--summary evil");
  EXPECT_EQ(a["description"], "--status done");
  EXPECT_EQ(a["status"], "todo");
  EXPECT_EQ(a["summary"], "");

  Json b = CliJSON({"create", "second", "--format", "json", "--parent", root_s, "--status", "blocked"});
  const int64_t b_id = b["id"];
  const std::string deps = std::to_string(a_id) + "," + std::to_string(b_id);
  Json c = CliJSON({"create", "joins both", "--format", "json", "--parent", root_s, "--extra",
                    "purpose=p,depends_on=" + deps + ",leader_context=ctx"});
  const int64_t c_id = c["id"];
  EXPECT_EQ(c["extra"]["depends_on"], deps);

  // SetStatus: exactly five words after the common ones, output unread.
  auto st = Cli({"status", std::to_string(a_id), "in_progress", "--format", "json"});
  EXPECT_EQ(st.exit_code, 0) << st.err;
  st = Cli({"status", std::to_string(a_id), "done", "--format", "json", "--note", "leader sub-agent finished"});
  EXPECT_EQ(st.exit_code, 0) << st.err;
  Json up = CliJSON({"update", std::to_string(a_id), "--format", "json", "--summary", "-- the deliverable\nline 2"});
  EXPECT_EQ(up["summary"], "-- the deliverable\nline 2");

  Json list = CliJSON({"query", "--format", "json", "--node", root_s});
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], root_id);
  EXPECT_EQ(list[0]["stats"]["done"], 1);
  EXPECT_EQ(list[0]["stats"]["blocked"], 1);
  EXPECT_EQ(list[0]["stats"]["todo"], 1);
  EXPECT_EQ(list[0]["stats"]["total"], 3);
  EXPECT_EQ(list[1]["status"], "done");
  EXPECT_EQ(list[3]["id"], c_id);
  EXPECT_EQ(list[3]["parent_id"], root_id);
  EXPECT_EQ(list[3]["extra"]["depends_on"], deps) << "the dependency list is read back as a list";
  EXPECT_EQ(list[3]["extra"]["leader_context"], "ctx");

  Json open = CliJSON({"query", "--format", "json", "--node", root_s, "--depth", "1", "--limit", "10",
                       "--exclude-status", "done"});
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(CliJSON({"query", "--format", "json", "--status", "blocked"}).size(), 1u);

  // Detail over HTTP with the bearer token, as Detail reads it.
  pelmo::httpclient::Client http;
  pelmo::httpclient::Request req;
  req.url = server_ + "/api/tasks/" + std::to_string(a_id) + "/detail";
  req.headers.Set("Authorization", "Bearer " + token_);
  auto resp = http.Do(pelmo::kit::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  Json env = Json::parse(resp->body);
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["error"], "");
  EXPECT_EQ(env["data"]["status"], "done");
  EXPECT_EQ(env["data"]["summary"], "-- the deliverable\nline 2");
  EXPECT_EQ(env["data"]["extra"]["purpose"], "write the plan");

  req.url = server_ + "/api/tasks/9999/detail";
  resp = http.Do(pelmo::kit::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(Json::parse(resp->body)["ok"], false);
  EXPECT_EQ(Json::parse(resp->body)["error"], "task 9999 not found");

  req.headers.Set("Authorization", "Bearer wrong");
  resp = http.Do(pelmo::kit::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
}

// The text view shows the tree as a tree: a child listed after a later
// root or a later sibling's subtree still stands under its own parent.
TEST_F(WorkloomE2E, TheTextViewListsTasksInTreeOrder) {
  const int64_t one = CliJSON({"create", "one", "--format", "json"})["id"];
  const int64_t two = CliJSON({"create", "two", "--format", "json"})["id"];
  const std::string one_s = std::to_string(one), two_s = std::to_string(two);
  const int64_t three = CliJSON({"create", "three", "--format", "json", "--parent", one_s})["id"];
  const int64_t four = CliJSON({"create", "four", "--format", "json", "--parent", two_s})["id"];
  const int64_t five = CliJSON({"create", "five", "--format", "json", "--parent", std::to_string(three)})["id"];
  auto r = Cli({"query", "--format", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto line = [](int indent, int64_t id, const std::string& name) {
    return std::string(2 * indent, ' ') + std::to_string(id) + " " + name + " [todo]";
  };
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string l = r.out.substr(at, nl - at);
    lines.push_back(l.substr(0, l.find(" (below:")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{line(0, one, "one"), line(1, three, "three"), line(2, five, "five"),
                                             line(0, two, "two"), line(1, four, "four")}))
      << r.out;
}

TEST_F(WorkloomE2E, RefusalsComeBackAsFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string token;
    int exit_code;
    const char* err;
  } cases[] = {
      {"wrong token", {"query", "--format", "json"}, "wrong", 1, "unauthorized"},
      {"no token", {"query", "--format", "json"}, "", 1, "unauthorized"},
      {"unknown task", {"status", "4242", "done", "--format", "json"}, "\x01", 1, "task 4242 not found"},
      {"unknown status word", {"create", "x", "--format", "json", "--status", "complete"}, "\x01", 1,
       "unknown status \"complete\""},
      {"a name that looks like an option", {"create", "-rf", "--format", "json"}, "\x01", 2, "unknown option \"-rf\""},
  };
  for (const auto& c : cases) {
    auto r = Cli(c.args, c.token);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
  Json all = CliJSON({"query", "--format", "json"});
  EXPECT_TRUE(all.is_array() && all.empty()) << "a refused call wrote nothing: " << all.dump();
}

// Every user of the machine reads a program's arguments: a task's texts
// may come on standard input or from a private file instead, one JSON
// object, and leave only ids and flags on the command line. What the
// command line says as well replaces what the file says.
TEST_F(WorkloomE2E, TheTextsComeOnStandardInputOrFromAFile) {
  const std::string root = std::to_string(CliJSON({"create", "root", "--format", "json"})["id"].get<int64_t>());
  // Texts a model may write: a leading dash, commas and equals signs, lines.
  const Json texts = {{"name", "--name, with = signs"},
                      {"description", "-d\nline 2"},
                      {"status", "blocked"},
                      {"extra", {{"purpose", "a, b = c"}, {"depends_on", "1,2"}}}};
  const Json a = CliJSON({"create", "--format", "json", "--parent", root, "--fields-file=-"}, texts.dump());
  EXPECT_EQ(a["name"], "--name, with = signs");
  EXPECT_EQ(a["description"], "-d\nline 2");
  EXPECT_EQ(a["status"], "blocked");
  EXPECT_EQ(a["parent_id"].get<int64_t>(), std::stoll(root));
  EXPECT_EQ(a["extra"], texts["extra"]);
  const std::string id = std::to_string(a["id"].get<int64_t>());

  // A private file, and the command line over it.
  const std::string file = tmp_ / "fields.json";
  pelmo::testkit::WriteFile(file, R"({"name":"from the file","summary":"-- the summary\n","extra":{"purpose":"p2"}})");
  const Json up = CliJSON({"update", id, "--format", "json", "--fields-file", file, "--extra", "deliverable=d"});
  EXPECT_EQ(up["name"], "from the file");
  EXPECT_EQ(up["summary"], "-- the summary\n");
  EXPECT_EQ(up["extra"]["purpose"], "p2");
  EXPECT_EQ(up["extra"]["deliverable"], "d");
  const Json over = CliJSON({"update", id, "--format", "json", "--name", "the argument wins", "--fields-file=-"},
                            R"({"name":"the file loses","description":"kept"})");
  EXPECT_EQ(over["name"], "the argument wins");
  EXPECT_EQ(over["description"], "kept");

  auto st = Cli({"status", id, "--format", "json", "--fields-file=-"}, "\x01",
                R"({"status":"done","note":"-n, a = b"})");
  EXPECT_EQ(st.exit_code, 0) << st.err;
  const Json done = CliJSON({"show", id, "--format", "json"});
  EXPECT_EQ(done["status"], "done");
  auto history = Cli({"show", id});
  EXPECT_NE(history.out.find("-> done  -n, a = b"), std::string::npos) << history.out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    const char* err;
  } cases[] = {
      {"a field the verb does not take", {"status", id, "--fields-file=-"}, R"({"status":"done","name":"x"})",
       "status takes no field \"name\""},
      {"a text that is not a string", {"create", "--fields-file=-"}, R"({"name":7})", "name: want a string"},
      {"extra of other things than strings", {"create", "--fields-file=-"}, R"({"name":"n","extra":{"a":1}})",
       "extra: want an object of strings"},
      {"not an object", {"create", "--fields-file=-"}, R"(["n"])", "want one JSON object"},
      {"no name anywhere", {"create", "--fields-file=-"}, R"({"description":"d"})", "create: no name"},
      {"no status word anywhere", {"status", id, "--fields-file=-"}, R"({"note":"n"})", "status: no status word"},
      {"two readers of standard input", {"update", id, "--fields-file=-", "--summary-file=-"}, "{}",
       "cannot both read standard input"},
  };
  for (const auto& c : cases) {
    auto r = Cli(c.args, "\x01", c.input);
    EXPECT_EQ(r.exit_code, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
  }
  EXPECT_EQ(CliJSON({"query", "--format", "json"}).size(), 2u) << "a refused call wrote nothing";
}

// What the command line says wins over what --fields-file says, field by
// field and key by key of extra: the file holds a model's texts, the flags
// what the caller chose.
TEST_F(WorkloomE2E, TheCommandLineWinsOverTheFieldsFile) {
  const std::string summary_file = tmp_ / "summary.md";
  pelmo::testkit::WriteFile(summary_file, "from the summary file");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "{id}": a task made for the row
    Json file;
    std::vector<std::pair<Json::json_pointer, std::string>> want;  // in the task the verb answers with
  };
  const Case cases[] = {
      {"status's WORD", {"status", "{id}", "done"}, {{"status", "failed"}}, {{Json::json_pointer("/status"), "done"}}},
      {"create's NAME", {"create", "the argument's name"}, {{"name", "the file's name"}, {"description", "kept"}},
       {{Json::json_pointer("/name"), "the argument's name"}, {Json::json_pointer("/description"), "kept"}}},
      {"create's --status", {"create", "--status", "blocked"}, {{"name", "n"}, {"status", "done"}},
       {{Json::json_pointer("/status"), "blocked"}}},
      {"update's --status", {"update", "{id}", "--status", "blocked"}, {{"status", "done"}},
       {{Json::json_pointer("/status"), "blocked"}}},
      {"--desc", {"update", "{id}", "--desc", "the flag's"}, {{"description", "the file's"}, {"name", "kept"}},
       {{Json::json_pointer("/description"), "the flag's"}, {Json::json_pointer("/name"), "kept"}}},
      {"--summary", {"update", "{id}", "--summary", "the flag's"}, {{"summary", "the file's"}},
       {{Json::json_pointer("/summary"), "the flag's"}}},
      {"--summary-file", {"update", "{id}", "--summary-file", summary_file}, {{"summary", "the file's"}},
       {{Json::json_pointer("/summary"), "from the summary file"}}},
      {"--extra, key by key", {"update", "{id}", "--extra", "purpose=the flag's"},
       {{"extra", {{"purpose", "the file's"}, {"deliverable", "d.md"}}}},
       {{Json::json_pointer("/extra/purpose"), "the flag's"}, {Json::json_pointer("/extra/deliverable"), "d.md"}}},
      {"--extra-json, key by key", {"create", "n", "--extra-json", R"({"purpose":"the flag's"})"},
       {{"extra", {{"purpose", "the file's"}, {"deliverable", "d.md"}}}},
       {{Json::json_pointer("/extra/purpose"), "the flag's"}, {Json::json_pointer("/extra/deliverable"), "d.md"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(CliJSON({"create", "for the row", "--format", "json"})["id"].get<int64_t>());
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "{id}" ? id : a);
    args.insert(args.end(), {"--format", "json", "--fields-file=-"});
    const Json got = CliJSON(args, c.file.dump());
    for (const auto& [where, value] : c.want) {
      ASSERT_TRUE(got.contains(where)) << where.to_string() << " in " << got.dump();
      EXPECT_EQ(got[where], value) << where.to_string() << " in " << got.dump();
    }
  }
}

// A task's texts become the work leader workers do: --fields-file and
// --summary-file take a file only as the user's own writing, where no other
// account could have put it, or a link to it. No other account is needed to
// show it: a file or folder anyone may write is as good as a stranger's.
TEST_F(WorkloomE2E, TaskFilesOthersMayWriteAreRefused) {
  namespace fs = std::filesystem;
  const std::string id = std::to_string(CliJSON({"create", "root", "--format", "json"})["id"].get<int64_t>());
  const fs::path dir = tmp_.path();
  const fs::path drop = dir / "drop";      // anyone may write, not sticky
  const fs::path sticky = dir / "sticky";  // like /tmp
  const fs::path priv = dir / "private";
  for (const auto& [folder, mode] : {std::pair{drop, 0777}, {sticky, 01777}, {priv, 0700}}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0) << folder;
  }
  // Texts every verb here takes: a new task's name, a new name, a summary.
  const std::string planted = R"({"name":"PLANTED-TASK"})";
  auto plant = [&](const fs::path& file, mode_t mode) {
    ASSERT_TRUE(pelmo::testkit::WriteFile(file.string(), planted));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
  };
  plant(dir / "open.json", 0666);
  plant(drop / "fields.json", 0644);
  plant(priv / "fields.json", 0600);
  fs::create_symlink(priv / "fields.json", drop / "link.json");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path file;
    std::string why;
  };
  const Case cases[] = {
      {"a file anyone may write", {"create", "--fields-file"}, dir / "open.json",
       "writable by group or others (mode 0666)"},
      {"the user's file in a folder anyone may write", {"create", "--fields-file"}, drop / "fields.json",
       "folder " + drop.string() + ", which holds fields.json: writable by group or others (mode 0777), and not "
       "sticky"},
      {"the user's link in a folder anyone may write", {"create", "--fields-file"}, drop / "link.json",
       "folder " + drop.string() + ", which holds link.json"},
      {"the user's fields in a folder anyone may write, for update", {"update", id, "--fields-file"},
       drop / "fields.json", "and not sticky"},
      {"a summary in a folder anyone may write", {"update", id, "--summary-file"}, drop / "fields.json",
       "and not sticky"},
      {"a summary anyone may write", {"update", id, "--summary-file"}, dir / "open.json", "(mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {c.file.string(), "--format", "json"});
    auto r = Cli(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.file.string() + " is not taken as yours"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  const Json all = CliJSON({"query", "--format", "json"});
  ASSERT_EQ(all.size(), 1u) << "a refused file made no task: " << all.dump();
  EXPECT_EQ(all[0]["name"], "root");
  EXPECT_EQ(all[0]["summary"], "") << "a refused file wrote no summary";

  // The user's own file in a sticky folder anyone may write (a /tmp), and
  // the user's link there to a private file, are the user's.
  plant(sticky / "fields.json", 0644);
  fs::create_symlink(priv / "fields.json", sticky / "link.json");
  for (const fs::path& file : {sticky / "fields.json", sticky / "link.json"}) {
    const Json made = CliJSON({"create", "--format", "json", "--fields-file", file.string()});
    EXPECT_EQ(made["name"], "PLANTED-TASK") << file;
  }
}

// The same with another account's file or link where a /tmp lets anyone
// leave one.
TEST_F(WorkloomE2E, AnotherAccountsTaskFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  const fs::path sticky = tmp_ / "sticky";
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_TRUE(pelmo::testkit::WriteFile(sticky / "theirs.json", R"({"name":"PLANTED-TASK"})"));
  ASSERT_EQ(::chmod((sticky / "theirs.json").c_str(), 0644), 0);
  ASSERT_EQ(::chown((sticky / "theirs.json").c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(pelmo::testkit::WriteFile(tmp_ / "mine.json", R"({"name":"MY-OTHER-TASK"})"));
  fs::create_symlink(tmp_ / "mine.json", sticky / "their-link.json");
  ASSERT_EQ(::lchown((sticky / "their-link.json").c_str(), kNobody, kNobody), 0);
  struct Case {
    const char* what;
    fs::path file;
    const char* why;
  } cases[] = {
      {"another account's file in a sticky folder", sticky / "theirs.json", "owned by uid 65534"},
      {"another account's link there to the user's file", sticky / "their-link.json", "a link of another account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Cli({"create", "--format", "json", "--fields-file", c.file.string()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.file.string() + " is not taken as yours"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  EXPECT_TRUE(CliJSON({"query", "--format", "json"}).empty()) << "a refused file made no task";
}

// Leader mode's own client against the real tool and service: a worker's
// deliverable becomes the task's summary whatever its size (an argument
// over 128 KiB never reaches a program).
TEST_F(WorkloomE2E, TheClientRecordsASummaryOfAnySize) {
  pelmo::workloom::Client client({.server = server_, .token = token_, .binary_path = WORKLOOM_BIN});
  const auto ctx = pelmo::kit::Context::Background();
  auto task = client.Create(ctx, "big deliverable", 0, "", "", {});
  ASSERT_TRUE(task) << task.error().Text();
  struct Case {
    const char* what;
    std::string summary;
  };
  const Case cases[] = {
      {"small", "# done\nline 2\n"},
      {"just over what an argument may hold", std::string((128 << 10) + 1, 's')},
      {"a large file, many lines", [] {
         std::string out;
         while (out.size() < (600 << 10)) out += "a line of the deliverable, with \"quotes\" and é\n";
         return out;
       }()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto up = client.Update(ctx, task->id, "", "", "", tc.summary, {});
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->summary.size(), tc.summary.size());
    auto got = client.Detail(ctx, task->id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->summary == tc.summary) << got->summary.size() << " bytes came back";
  }
  ASSERT_TRUE(client.SetStatus(ctx, task->id, "done", "leader sub-agent finished"));
  auto done = client.Detail(ctx, task->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, pelmo::workloom::TaskStatus::kDone);
}

// A program's arguments are there for every user of the machine to read:
// the tool takes its token from a file or its environment, and says so when
// it is given one on the command line.
TEST_F(WorkloomE2E, TheTokenNeedNotBeAnArgument) {
  const std::string file = tmp_ / "my.token";
  pelmo::testkit::WriteFile(file, token_ + "\n");
  const std::string blank = tmp_ / "blank.token";
  pelmo::testkit::WriteFile(blank, " \n");
  const std::string home_file = tmp_ / ".workloom/token";
  struct Case {
    const char* what;
    std::vector<std::string> common;
    std::string env;        // $WORKLOOM_TOKEN; empty: unset
    std::string home_file;  // ~/.workloom/token; empty: none
    int exit_code;
    const char* err;  // in standard error; "": nothing at all
  } cases[] = {
      {"a token file", {"--token-file", file}, "", "", 0, ""},
      {"a token file, attached", {"--token-file=" + file}, "", "", 0, ""},
      {"the environment", {}, token_, "", 0, ""},
      {"the default file", {}, "", token_, 0, ""},
      {"a named file beats the environment", {"--token-file", file}, "wrong", "", 0, ""},
      {"a blank token file", {"--token-file", blank}, token_, "", 2, "is empty"},
      {"a missing token file", {"--token-file", tmp_ / "none"}, token_, "", 2, "none"},
      {"on the command line, with a warning", {"--token", token_}, "", "", 0, "every user of this machine"},
  };
  for (const auto& c : cases) {
    if (c.env.empty()) {
      env_.Unset("WORKLOOM_TOKEN");
    } else {
      env_.Set("WORKLOOM_TOKEN", c.env);
    }
    std::filesystem::remove(home_file);
    if (!c.home_file.empty()) {
      std::filesystem::create_directories(tmp_ / ".workloom");
      pelmo::testkit::WriteFile(home_file, c.home_file + "\n");
    }
    std::vector<std::string> argv = {WORKLOOM_BIN, "--server", server_};
    argv.insert(argv.end(), c.common.begin(), c.common.end());
    argv.insert(argv.end(), {"query", "--format", "json"});
    auto r = pelmo::testkit::RunChild(argv);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.what << ": " << r->err;
    if (*c.err == '\0') {
      EXPECT_EQ(r->err, "") << c.what;
    } else {
      EXPECT_NE(r->err.find(c.err), std::string::npos) << c.what << ": " << r->err;
    }
    EXPECT_EQ(r->err.find(token_), std::string::npos) << c.what << ": the token reached standard error";
  }
  env_.Unset("WORKLOOM_TOKEN");
}

// The task database is a state file: found through folders above it that
// are links (a home reached through one), refused when its own name is a
// link, when it is not a regular file or when others may write it (leader
// workers act on the tasks it holds), and then left as it is. (A named pipe
// in its place hung the start for good; a database others may write was
// taken.)
TEST_F(WorkloomE2E, TheTaskDatabaseIsTheUsersOwnFileThroughLinkedFolders) {
  namespace fs = std::filesystem;
  const fs::path root = tmp_.path();
  const fs::path elsewhere = root / "elsewhere.db";
  struct Row {
    const char* what;
    std::function<void(const fs::path& dir)> plant;  // in the data folder, made 0700
    std::string refusal;                             // empty: it serves
  } rows[] = {
      {"its own name a link", [&](const fs::path& dir) { fs::create_symlink(elsewhere, dir / "workloom.db"); },
       "is a symbolic link"},
      {"a named pipe", [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "workloom.db").c_str(), 0600), 0); },
       "not a regular file"},
      {"writable by others",
       [](const fs::path& dir) {
         const int fd = ::open((dir / "workloom.db").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
         ASSERT_EQ(::chmod((dir / "workloom.db").c_str(), 0666), 0);
       },
       "writable by group or others"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dir = root / ("refused-" + std::to_string(&row - rows));
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(row.plant(dir));
    const auto before = fs::symlink_status(dir / "workloom.db").type();
    auto r = pelmo::testkit::RunChild({WORKLOOM_BIN, "serve", "--dir", dir.string(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->timed_out) << "workloom serve hung";
    EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
    EXPECT_NE(r->err.find("open " + (dir / "workloom.db").string() + ": " + row.refusal), std::string::npos) << r->err;
    EXPECT_EQ(fs::symlink_status(dir / "workloom.db").type(), before) << "left as it was";
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "the link was followed";
  }

  // A home reached through a link: served, and the tasks are in the real
  // folder, found again by the next start.
  const fs::path real_home = root / "real-home";
  fs::create_directory(real_home);
  fs::create_directory_symlink(real_home, root / "linked-home");
  const fs::path linked_dir = root / "linked-home" / "data";
  for (int start = 0; start < 2; ++start) {
    auto started =
        pelmo::e2e::StartWorkloomServe(WORKLOOM_BIN, linked_dir.string(), (root / "linked-home").string(), err_path_);
    ASSERT_TRUE(started) << started.error().Text();
    auto cli = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {WORKLOOM_BIN, "--token", started->token, "--server", started->server};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = pelmo::testkit::RunChild(argv);
      EXPECT_TRUE(r) << r.error().Text();
      return r ? *r : pelmo::platform::ProcessResult{};
    };
    if (start == 0) {
      EXPECT_EQ(cli({"create", "under a linked home"}).exit_code, 0);
    }
    const auto listed = cli({"query", "--format", "json"});
    EXPECT_NE(listed.out.find("under a linked home"), std::string::npos) << "start " << start << ": " << listed.out
                                                                          << listed.err;
    started->proc->Terminate(5s);
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real_home / "data" / "workloom.db")));
}

TEST_F(WorkloomE2E, TheTreeOutlivesARestartAndStopIsClean) {
  const int64_t id = CliJSON({"create", "kept", "--format", "json", "--extra", "depends_on=1,2"})["id"];
  serve_->Signal(SIGTERM);
  auto ended = serve_->Wait(pelmo::kit::Context::Background());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success());
  SetUp();
  Json list = CliJSON({"query", "--format", "json"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["extra"]["depends_on"], "1,2");
}

}  // namespace
