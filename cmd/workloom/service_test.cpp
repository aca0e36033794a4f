/*
 * Exercises the service against a real store in a temporary directory, calling Handle directly, so
 * neither routing nor the admission step is covered here. The fixture builds a request from a
 * method and target, and its Envelope and Data helpers check the common answer shape before a test
 * looks at the content. Log lines land in a vector shared through a mutex, which the refusal tests
 * read back. Each test starts with an empty database, so the first task it creates has id 1, and
 * several tests rely on that.
 */
#include "cmd/workloom/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/testkit/testkit.h"

namespace pelmo::workloomd {
namespace {

using Json = nlohmann::json;

NewTask Named(std::string name) {
  NewTask t;
  t.name = std::move(name);
  return t;
}

// The refusal test searches the log for a leading part of this text, so a new value has to be
// changed there too.
constexpr char kToken[] = "the-token-4711";

class WorkloomServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_ / "workloom.db");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // store.
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    NewService();
  }

  // A fresh service over the store, logging into logged_.
  void NewService() {
    // Replaces the service, and with it the sampler that decides which refusals are logged, but
    // leaves logged_ as it is, so lines from successive services pile up.
    service_ = std::make_unique<Service>(*store_, ServiceOptions{kToken, [this](std::string_view line) {
                                                                   std::lock_guard lock(mu_);
                                                                   logged_.emplace_back(line);
                                                                 }});
  }

  // Splits the target the way a server would: "/api/tasks?node=1" gives the path "/api/tasks" and
  // the query "node=1". An empty auth sends no Authorization header at all, which is a different
  // case from an empty token.
  netkit::Response Do(std::string method, std::string target, std::string body = "",
                      std::string auth = std::string("Bearer ") + kToken) {
    netkit::Request req;
    req.method = std::move(method);
    req.target = target;
    const size_t q = target.find('?');
    // Without a question mark q is npos, and substr then takes the whole target.
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    req.body = std::move(body);
    req.remote = "127.0.0.1:5555";
    return service_->Handle(req);
  }

  // The envelope of a response, checked for its three keys.
  Json Envelope(const netkit::Response& resp) {
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    // The false turns parse exceptions off, so a body that is not JSON fails the object check
    // below with its text shown, and the empty object returned keeps the caller's lookups working.
    Json j = Json::parse(resp.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << resp.body;
    if (!j.is_object()) return Json::object();
    EXPECT_TRUE(j["ok"].is_boolean()) << resp.body;
    // Only the presence of data is checked, because null is a valid value for it.
    EXPECT_TRUE(j.contains("data")) << resp.body;
    EXPECT_TRUE(j["error"].is_string()) << resp.body;
    return j;
  }

  Json Data(const netkit::Response& resp) {
    EXPECT_EQ(resp.status, 200) << resp.body;
    Json j = Envelope(resp);
    // The fallbacks here are the opposite of what is expected, so a missing key fails the check
    // instead of passing it.
    EXPECT_EQ(j.value("ok", false), true) << resp.body;
    EXPECT_EQ(j.value("error", "?"), "");
    return j["data"];
  }

  // Members are destroyed in reverse order: the service goes before the store it refers to, and
  // the store closes its database before the directory object goes.
  testkit::TempDir dir_{"workloom-service"};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

TEST_F(WorkloomServiceTest, RefusesEveryRequestWithoutTheToken) {
  // The name is one that can be searched for, so the loop below can prove that no refused answer
  // carries it.
  ASSERT_TRUE(store_->Create(Named("secret task")));
  struct Case {
    const char* what;
    std::string auth;
  } cases[] = {
      {"no header", ""},
      {"empty bearer", "Bearer "},
      {"wrong token", "Bearer nope"},
      {"a prefix of the token", "Bearer the-token"},
      {"the token and more", std::string("Bearer ") + kToken + "x"},
      {"another scheme", std::string("Basic ") + kToken},
      {"the bare token", kToken},
  };
  for (const auto& c : cases) {
    // A service logs its first refusal (and then only one in many): each
    // case's own line is checked below.
    NewService();
    // The order matters: the first request of each round is the one that gets logged, and the log
    // check below expects its method and path.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/tasks/1/detail"}, {"GET", "/api/tasks"}, {"POST", "/api/tasks"}, {"PATCH", "/api/tasks/1"},
             {"POST", "/api/tasks/1/status"}, {"GET", "/api/tasks/1/history"}}) {
      // The body would rename or finish the task if a refused request got through, which the store
      // checks after the loop would show.
      auto resp = Do(method, target, R"({"name":"x","status":"done"})", c.auth);
      EXPECT_EQ(resp.status, 401) << c.what << " " << method << " " << target;
      Json env = Envelope(resp);
      EXPECT_EQ(env.value("ok", true), false);
      EXPECT_TRUE(env["data"].is_null());
      EXPECT_EQ(env.value("error", ""), "unauthorized");
      EXPECT_EQ(resp.body.find("secret task"), std::string::npos);
    }
  }
  EXPECT_EQ(store_->Query(QueryOptions())->size(), 1u) << "a refused request changed the tree";
  EXPECT_EQ(store_->Get(1)->status, TaskStatus::kTodo);
  // Refusals are logged without what was sent.
  std::lock_guard lock(mu_);
  // One line for each case, as every case had a fresh service and sent six refused requests, of
  // which only the first was logged.
  ASSERT_EQ(logged_.size(), std::size(cases));
  for (const auto& line : logged_) {
    EXPECT_NE(line.find("refused GET /api/tasks/1/detail from 127.0.0.1:5555: "), std::string::npos) << line;
    EXPECT_EQ(line.find("nope"), std::string::npos) << line;
    // A leading part of the token is searched for, so this catches the full token and the
    // shortened one alike.
    EXPECT_EQ(line.find("the-token"), std::string::npos) << line;
  }
}

// Anyone can send a refused request as often as it likes: the log gets the
// first refusal and then one line in every thousand, each saying how many
// it stands for.
TEST_F(WorkloomServiceTest, RefusalsAreLoggedSparingly) {
  // Refusals 1, 1001 and 2001 are logged, each later line standing for 999 skipped ones. Their
  // indexes 0, 1000 and 2000 are even, so all three lines say "no token" although every second
  // request sent a wrong one.
  for (int i = 0; i < 2500; ++i) {
    EXPECT_EQ(Do("GET", "/api/tasks", "", i % 2 == 0 ? "" : "Bearer nope").status, 401);
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_EQ(logged_[0], "refused GET /api/tasks from 127.0.0.1:5555: no token");
  EXPECT_EQ(logged_[1], "refused GET /api/tasks from 127.0.0.1:5555: no token (999 more like it not logged)");
  EXPECT_EQ(logged_[2], "refused GET /api/tasks from 127.0.0.1:5555: no token (999 more like it not logged)");
}

TEST_F(WorkloomServiceTest, AnEmptyConfiguredTokenAdmitsNoOne) {
  // Both sides are empty here, the configured token and the one in the header, and a plain
  // comparison would call them equal. The null log also covers a service that drops its lines.
  Service open(*store_, ServiceOptions{"", nullptr});
  netkit::Request req;
  req.method = "GET";
  req.path = "/api/tasks";
  req.headers.Set("Authorization", "Bearer ");
  EXPECT_EQ(open.Handle(req).status, 401);
}

TEST_F(WorkloomServiceTest, HealthNeedsNoToken) {
  auto resp = Do("GET", "/health", "", "");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Envelope(resp).value("ok", false), true);
}

TEST_F(WorkloomServiceTest, CreateDetailAndQueryThroughTheEnvelope) {
  Json root = Data(Do("POST", "/api/tasks", R"({"name":"root"})"));
  ASSERT_TRUE(root["id"].is_number_integer());
  const int64_t root_id = root["id"];
  Json child = Data(Do("POST", "/api/tasks",
                       Json{{"name", "child"},
                            {"parent_id", root_id},
                            {"description", "d"},
                            {"status", "in_progress"},
                            {"extra", {{"purpose", "p"}, {"depends_on", "7,8"}}}}
                           .dump()));
  const int64_t child_id = child["id"];

  Json detail = Data(Do("GET", "/api/tasks/" + std::to_string(child_id) + "/detail"));
  // Every field the client decodes, with its JSON type.
  EXPECT_EQ(detail["id"], child_id);
  EXPECT_EQ(detail["name"], "child");
  EXPECT_EQ(detail["status"], "in_progress");
  EXPECT_EQ(detail["description"], "d");
  EXPECT_EQ(detail["parent_id"], root_id);
  // This Json type keeps object keys sorted, so the comparison does not depend on the order in
  // which extras are written.
  EXPECT_EQ(detail["extra"], (Json{{"purpose", "p"}, {"depends_on", "7,8"}}));
  EXPECT_EQ(detail["summary"], "");
  // The child has nothing below it, so this also shows that counts of zero are sent as numbers and
  // not left out.
  for (const char* k : {"todo", "in_progress", "blocked", "done", "failed", "skipped", "cancelled", "total"}) {
    EXPECT_TRUE(detail["stats"][k].is_number_integer()) << k;
  }
  EXPECT_TRUE(detail["created_at"].is_string());
  EXPECT_NE(detail["created_at"].get<std::string>().find('T'), std::string::npos);
  EXPECT_EQ(detail["created_at"].get<std::string>().back(), 'Z');

  Json list = Data(Do("GET", "/api/tasks?node=" + std::to_string(root_id)));
  ASSERT_TRUE(list.is_array());
  // The node itself is part of its list and comes first, as tasks are ordered by id. Its stats
  // count only what lies below it, here the one child in progress.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["stats"]["in_progress"], 1);
  EXPECT_EQ(list[0]["stats"]["total"], 1);
  EXPECT_EQ(list[1]["extra"]["depends_on"], "7,8") << "a list of dependencies comes back as the list";

  Json filtered = Data(Do("GET", "/api/tasks?node=" + std::to_string(root_id) + "&exclude_status=todo%2Cdone"));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["id"], child_id);
  EXPECT_TRUE(Data(Do("GET", "/api/tasks?status=blocked")).is_array()) << "no match is an empty list, not null";
}

TEST_F(WorkloomServiceTest, TextsSurviveTheAnswerAsValidJSON) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"line\nfeed\ttab\r\b\f", "line\nfeed\ttab\r\b\f"},
      {std::string("nul\0and\x01\x1f", 14), std::string("nul\0and\x01\x1f", 14)},
      {"中文 名字 ✓", "中文 名字 ✓"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // Tasks go in through the store and not through a request, so odd bytes arrive unaltered and
    // only the writing of the answer is tested. The text serves as name, extra key and extra
    // value, covering each place where it is escaped.
    NewTask t = Named(c.name);
    t.extra = {{c.name, c.name}};
    auto made = store_->Create(t);
    ASSERT_TRUE(made);
    Json j = Data(Do("GET", "/api/tasks/" + std::to_string(made->id) + "/detail"));
    EXPECT_EQ(j["name"], c.want);
    EXPECT_EQ(j["extra"][c.want], c.want);
  }
}

TEST_F(WorkloomServiceTest, UpdateStatusAndHistory) {
  const int64_t id = Data(Do("POST", "/api/tasks", R"({"name":"t","extra":{"purpose":"a"}})"))["id"];
  const std::string path = "/api/tasks/" + std::to_string(id);
  Json up = Data(Do("PATCH", path, R"({"summary":"sum","extra":{"depends_on":"1,2,3"}})"));
  EXPECT_EQ(up["summary"], "sum");
  // PATCH merges extras: purpose was not sent and is still there.
  EXPECT_EQ(up["extra"], (Json{{"purpose", "a"}, {"depends_on", "1,2,3"}}));
  Json st = Data(Do("POST", path + "/status", R"({"status":"cancelled","note":"leader cancelled"})"));
  EXPECT_EQ(st["status"], "cancelled");
  EXPECT_EQ(Data(Do("GET", path + "/detail"))["summary"], "sum");
  Json h = Data(Do("GET", path + "/history"));
  // One entry from the creation and one from the cancelling. The PATCH in between set no status
  // and so left no entry.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0]["from"].is_null());
  EXPECT_EQ(h[1]["from"], "todo");
  EXPECT_EQ(h[1]["to"], "cancelled");
  EXPECT_EQ(h[1]["note"], "leader cancelled");
}

TEST_F(WorkloomServiceTest, UnderstoodButImpossibleIsOkFalseWithTheReason) {
  ASSERT_TRUE(store_->Create(Named("t")));
  // Task 1 is the only one there, so 42 is unknown wherever it appears. The full texts are
  // compared because the reason is all a client gets to tell these cases apart.
  struct Case {
    const char* what;
    std::string method, target, body, error;
  } cases[] = {
      {"unknown task", "GET", "/api/tasks/42/detail", "", "task 42 not found"},
      {"unknown node", "GET", "/api/tasks?node=42", "", "task 42 not found"},
      {"blank name", "POST", "/api/tasks", R"({"name":"  "})", "name required"},
      {"unknown parent", "POST", "/api/tasks", R"({"name":"x","parent_id":42})", "parent task 42 not found"},
      {"unknown status word", "POST", "/api/tasks/1/status", R"({"status":"complete"})",
       "unknown status \"complete\" (one of todo, in_progress, blocked, done, failed, skipped, cancelled)"},
      {"no status", "POST", "/api/tasks/1/status", R"({"note":"n"})", "status required"},
      {"extra not strings", "PATCH", "/api/tasks/1", R"({"extra":{"n":1}})", "extra.n: want a string"},
      {"name of the wrong type", "POST", "/api/tasks", R"({"name":5})", "name: want a string"},
      {"bad number", "GET", "/api/tasks?limit=ten", "", "limit: want a number, got \"ten\""},
  };
  for (const auto& c : cases) {
    auto resp = Do(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, 200) << c.what;
    Json env = Envelope(resp);
    EXPECT_EQ(env.value("ok", true), false) << c.what;
    EXPECT_TRUE(env["data"].is_null()) << c.what;
    EXPECT_EQ(env.value("error", ""), c.error) << c.what;
  }
  EXPECT_EQ(store_->Get(1)->status, TaskStatus::kTodo);
}

TEST_F(WorkloomServiceTest, UnknownPathsMethodsAndBodies) {
  // The requests carry the right token, so a 401 can't hide the expected answer. No task is
  // created either: these answers are settled before the store is asked, which is why task 1 need
  // not exist.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/api/tasksx", "", 404},       {"GET", "/api/other", "", 404},
      {"GET", "/api/tasks/abc", "", 404},    {"GET", "/api/tasks/0/detail", "", 404},
      {"GET", "/api/tasks/-1", "", 404},     {"GET", "/api/tasks/1/what", "", 404},
      {"DELETE", "/api/tasks", "", 405},     {"POST", "/api/tasks/1/detail", "", 405},
      {"GET", "/api/tasks/1/status", "", 405}, {"POST", "/api/tasks", "{not json", 400},
      {"POST", "/api/tasks", "[1]", 400},
  };
  for (const auto& c : cases) {
    auto resp = Do(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(Envelope(resp).value("ok", true), false) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace pelmo::workloomd
