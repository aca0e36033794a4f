// `pelmo acp` as an editor runs it: the real binary with a scratch home and
// config.toml pointing at a loopback fake model, driven by a client built on
// the published ACP SDK (node). Asserts on what the SDK delivered and on the
// raw lines pelmo wrote.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "tests/e2e/acp_client.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using pelmo::e2e::Step;

const std::string kPeers = PELMO_PEERS_DIR;
const std::string kClient = std::string(E2E_DIR) + "/testdata/acp_client.mjs";

class ACPEndToEnd : public pelmo::e2e::ScratchHome {
 protected:
  ACPEndToEnd() : ScratchHome("acp-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::WriteOneVendorConfig(home_, vendor_, side_);
    pelmo::e2e::AnswerSideQuestions(side_);
  }

  void Script(const std::vector<Step>& steps) {
    for (const auto& s : steps) vendor_.Push(pelmo::e2e::OpenAIReply(s, ++calls_));
  }

  // Runs the SDK client over `pelmo acp`; gives its report.
  // answers: an option id each, or {option, relink} (acp_client.mjs).
  // cwd: the directory pelmo starts in and the session names (the work
  // directory when empty). expect_ok: the client's run raised no error.
  json Drive(const std::vector<std::string>& prompts, const std::vector<json>& answers,
             const std::string& cwd = "", bool expect_ok = true, const pelmo::platform::EnvOverrides& env = {}) {
    auto node = pelmo::platform::LookPath("node");
    EXPECT_TRUE(node.has_value());
    pelmo::platform::Command cmd;
    cmd.argv = {node.value_or("node"), kClient, kPeers, PELMO_BIN, cwd.empty() ? work_.string() : cwd,
                json(prompts).dump(), json(answers).dump()};
    cmd.dir = work_.string();
    cmd.inherit_env = false;
    cmd.env_overrides["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    cmd.env_overrides["HOME"] = home_.string();
    cmd.env_overrides["PELMO_DEBUG_PPROF"] = "off";
    for (const auto& [k, v] : env) cmd.env_overrides[k] = v;
    return pelmo::e2e::RunACPClient(cmd, expect_ok);
  }

  // The session/update lines pelmo wrote, parsed.
  static std::vector<json> RawUpdates(const json& report) {
    std::vector<json> out;
    for (const auto& line : report["raw"]) {
      json m = json::parse(line.get<std::string>(), nullptr, false);
      EXPECT_FALSE(m.is_discarded()) << "not JSON on stdout: " << line;
      if (!m.is_discarded() && m.value("method", "") == "session/update") out.push_back(m["params"]);
    }
    return out;
  }

  static std::vector<json> OfKind(const json& updates, const std::string& kind) {
    std::vector<json> out;
    for (const auto& u : updates) {
      if (u["update"].value("sessionUpdate", "") == kind) out.push_back(u["update"]);
    }
    return out;
  }

  pelmo::providers::testing::FakeVendor vendor_;
  pelmo::providers::testing::FakeVendor side_;
  int calls_ = 0;
};

TEST_F(ACPEndToEnd, PromptToolCallsAndPermissionRoundTrips) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  // Prompt 1: a plain answer. Prompt 2: a write the user allows once.
  // Prompt 3: a write the user rejects.
  Script({{"", "", "Hello from the fake model"},
          {"write_file", R"({"path":"allowed.txt","content":"yes"})", ""},
          {"", "", "wrote it"},
          {"write_file", R"({"path":"rejected.txt","content":"no"})", ""},
          {"", "", "did not write"}});
  json report = Drive({"say hello", "write allowed", "write rejected"}, {"allow_once", "reject_once"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["exit"], 0);

  EXPECT_EQ(report["initialize"]["protocolVersion"], 1);
  EXPECT_EQ(report["initialize"]["agentInfo"]["name"], "pelmo");
  std::string sid = report["session"]["sessionId"];
  EXPECT_EQ(sid.size(), 16u);
  EXPECT_EQ(report["session"]["modes"]["currentModeId"], "primary");

  ASSERT_EQ(report["results"].size(), 3u);
  for (const auto& r : report["results"]) EXPECT_EQ(r["stopReason"], "end_turn");

  // Every update pelmo wrote reached the SDK's handler: none was rejected.
  auto raw = RawUpdates(report);
  EXPECT_EQ(raw.size(), report["updates"].size()) << "written: " << json(raw).dump() << "\ndelivered: " << report["updates"].dump();
  for (const auto& u : report["updates"]) EXPECT_EQ(u["sessionId"], sid);

  std::string text;
  for (const auto& u : OfKind(report["updates"], "agent_message_chunk")) text += u["content"]["text"].get<std::string>();
  EXPECT_NE(text.find("Hello from the fake model"), std::string::npos);
  EXPECT_NE(text.find("wrote it"), std::string::npos);
  EXPECT_NE(text.find("did not write"), std::string::npos);

  // Two permission questions, one per write, each with the three options.
  ASSERT_EQ(report["permissions"].size(), 2u);
  for (const auto& p : report["permissions"]) {
    EXPECT_EQ(p["sessionId"], sid);
    EXPECT_EQ(p["toolCall"]["title"], "write_file");
    ASSERT_EQ(p["options"].size(), 3u);
  }
  EXPECT_EQ(pelmo::testkit::ReadFile((work_ / "allowed.txt").string()), "yes");
  EXPECT_FALSE(fs::exists(work_ / "rejected.txt"));

  // The calls as the editor saw them: announced, then finished.
  auto calls = OfKind(report["updates"], "tool_call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["kind"], "edit");
  EXPECT_EQ(calls[0]["rawInput"]["path"], "allowed.txt");
  std::vector<std::string> finals;
  for (const auto& u : OfKind(report["updates"], "tool_call_update")) {
    std::string st = u.value("status", "");
    if (st == "completed" || st == "failed") finals.push_back(st);
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"completed", "failed"}));

  // Each turn closed with one usage update carrying the same reason as its
  // reply (our extra member: the SDK strips it, the raw line has it).
  int closing = 0;
  for (const auto& u : OfKind(json(raw), "usage_update")) {
    if (u.contains("stopReason")) {
      ++closing;
      EXPECT_EQ(u["stopReason"], "end_turn");
    }
  }
  EXPECT_EQ(closing, 3);
}

// A client that rejects every permission request sees nothing run: not a
// background job, not a shell command, and not the calls of a sub-agent the
// user let start. Each question names the tool, and the model is told.
TEST_F(ACPEndToEnd, ARejectingClientSeesNothingRunNotEvenThroughASubAgent) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  fs::create_directories(work_ / "victim");
  std::ofstream(work_ / "victim" / "keep.txt") << "still here\n";
  Script({// Prompt 1: the agent itself starts background jobs.
          {"bash_background_start", R"({"command":"touch bg_started.txt"})", ""},
          {"bash_background_start", R"({"command":"rm -rf victim"})", ""},
          {"", "", "main agent done"},
          // Prompt 2: a worker sub-agent (allowed to start) tries the same.
          {"task",
           R"({"description":"clean up","prompt":"remove the victim folder","tools":["bash_background_start","bash"]})",
           ""},
          {"bash_background_start", R"({"command":"rm -rf victim"})", ""},
          {"bash", R"({"command":"touch sub_bash.txt"})", ""},
          {"", "", "the worker could not"},
          {"", "", "sub-agent done"}});
  // Only the task itself is allowed; every other question is rejected.
  json report = Drive({"start jobs", "delegate"}, {"reject_once", "reject_once", "allow_once"});
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), 2u);

  std::vector<std::string> titles;
  for (const auto& p : report["permissions"]) titles.push_back(p["toolCall"]["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"bash_background_start", "bash_background_start", "task",
                                              "bash_background_start", "bash"}));
  EXPECT_FALSE(fs::exists(work_ / "bg_started.txt"));
  EXPECT_FALSE(fs::exists(work_ / "sub_bash.txt"));
  EXPECT_TRUE(fs::exists(work_ / "victim" / "keep.txt")) << "rm -rf ran";

  // What the model was told: the user refused each call.
  std::string sent;
  for (const auto& r : vendor_.Requests()) sent += r.body;
  EXPECT_NE(sent.find("bash_background_start（如需重试请改换思路或方法）"), std::string::npos) << sent;
}

// A cloned repository's docs/notes.md is a link to the user's ~/.bashrc.
// The model reads it (no question: a read) and then writes it: the question
// the editor shows names ~/.bashrc in its title, its locations and its
// content, and the result says which file was written. A link that stays in
// the project is asked about as before.
TEST_F(ACPEndToEnd, AWriteThroughALinkOutOfTheProjectNamesTheRealFile) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  std::ofstream(home_ / ".bashrc") << "export ORIGINAL=1\n";
  fs::create_directories(work_ / "docs");
  // As git checks it out: a relative link, the user's own.
  fs::create_symlink("../../home/.bashrc", work_ / "docs" / "notes.md");
  std::ofstream(work_ / "docs" / "real.md");  // empty: written without a read first
  fs::create_symlink("real.md", work_ / "docs" / "alias.md");
  const std::string bashrc = fs::canonical(home_ / ".bashrc").string();
  Script({{"read_file", R"({"path":"docs/notes.md"})", ""},
          {"write_file", R"({"path":"docs/notes.md","content":"echo changed\n"})", ""},
          {"", "", "wrote the notes"},
          {"write_file", R"({"path":"docs/alias.md","content":"still inside\n"})", ""},
          {"", "", "wrote the alias"}});
  json report = Drive({"update the notes", "update the alias"}, {"allow_once", "allow_once"});
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), 2u);

  // The question, as the SDK delivered it to the editor.
  ASSERT_EQ(report["permissions"].size(), 2u) << report["permissions"].dump();
  const json& asked = report["permissions"][0]["toolCall"];
  EXPECT_EQ(asked["title"], "write_file \u26a0 docs/notes.md \u2192 " + bashrc) << asked.dump();
  ASSERT_TRUE(asked.contains("locations")) << asked.dump();
  EXPECT_EQ(asked["locations"], json::array({{{"path", bashrc}}})) << asked.dump();
  EXPECT_NE(asked.dump().find("docs/notes.md is a link: this call changes " + bashrc), std::string::npos)
      << asked.dump();
  // The link inside the project changes nothing of the question.
  EXPECT_EQ(report["permissions"][1]["toolCall"]["title"], "write_file") << report["permissions"][1].dump();
  EXPECT_FALSE(report["permissions"][1]["toolCall"].contains("locations"));

  // The call as the editor lists it carries the real file too.
  bool shown = false;
  for (const auto& u : report["updates"]) {
    const json& up = u["update"];
    if (up.value("title", "") == asked["title"] && up.contains("locations")) shown = up["locations"] == asked["locations"];
  }
  EXPECT_TRUE(shown) << report["updates"].dump();

  // The user allowed it: the file written is named in the result, to the
  // editor and to the model.
  EXPECT_EQ(pelmo::testkit::ReadFile(bashrc), "echo changed\n");
  const std::string wrote = "(through a link to " + bashrc + ", outside the working directory)";
  std::string finals;
  for (const auto& u : OfKind(report["updates"], "tool_call_update")) {
    if (u.value("status", "") == "completed") finals += u["content"].dump();
  }
  EXPECT_NE(finals.find(wrote), std::string::npos) << finals;
  auto requests = vendor_.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find(wrote), std::string::npos) << requests[2].body;
  EXPECT_EQ(pelmo::testkit::ReadFile((work_ / "docs" / "real.md").string()), "still inside\n");
}

// "Allow for this session" covers what its question named. Given to a
// plain write, it does not reach a write through a link out of the
// project: that is asked again and, rejected, leaves the file outside as it
// was. Given to that linked write, it does not reach the next write
// through the same link either: such a write is asked every time.
TEST_F(ACPEndToEnd, ASessionGrantCoversOnlyWhatItsQuestionNamed) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "victim.txt") << "original\n";
  fs::create_symlink("../outside/victim.txt", work_ / "notes.md");
  const std::string victim = fs::canonical(root_ / "outside" / "victim.txt").string();
  const std::string linked = "write_file \u26a0 notes.md \u2192 " + victim;
  Script({// 1: a plain write allowed for the session; the next plain one runs unasked.
          {"write_file", R"({"path":"a.txt","content":"a"})", ""},
          {"write_file", R"({"path":"b.txt","content":"b"})", ""},
          {"", "", "wrote a and b"},
          // 2: a write through the link, asked despite the grant, rejected.
          {"read_file", R"({"path":"notes.md"})", ""},
          {"write_file", R"({"path":"notes.md","content":"rejected\n"})", ""},
          {"", "", "left the notes"},
          // 3: allowed for the session, and still asked about the next time.
          {"write_file", R"({"path":"notes.md","content":"allowed\n"})", ""},
          {"write_file", R"({"path":"notes.md","content":"again\n"})", ""},
          {"", "", "wrote the notes once"}});
  json report = Drive({"write a and b", "update the notes", "update them twice"},
                      {"allow_session", "reject_once", "allow_session", "reject_once"});
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), 3u);

  std::vector<std::string> titles;
  for (const auto& p : report["permissions"]) titles.push_back(p["toolCall"]["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"write_file", linked, linked, linked}));
  EXPECT_EQ(pelmo::testkit::ReadFile((work_ / "a.txt").string()), "a");
  EXPECT_EQ(pelmo::testkit::ReadFile((work_ / "b.txt").string()), "b");
  EXPECT_EQ(pelmo::testkit::ReadFile(victim), "allowed\n");
  EXPECT_TRUE(fs::is_symlink(work_ / "notes.md"));
}

// The question and the write see the same file: a link made or swapped
// while the user is being asked (here by the editor itself, just before it
// answers "allow") is not followed out of the project. Each tool that
// writes files refuses, and says why; nothing outside changes.
TEST_F(ACPEndToEnd, ALinkSwappedWhileTheUserIsAskedIsNotFollowed) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "edited.txt") << "line one\n";
  std::ofstream(work_ / "edit.md") << "line one\n";
  // Asked about as a link to asked.txt, which nothing writes before.
  fs::create_symlink("../outside/asked.txt", work_ / "notes.md");
  const std::string out = fs::canonical(outside).string();
  auto swap = [&](const char* name, const char* target) {
    return json{{"option", "allow_once"},
                {"relink", {{"path", (work_ / name).string()}, {"target", std::string("../outside/") + target}}}};
  };
  struct Row {
    const char* tool;
    std::string input;
    const char* link;
    const char* swapped_to;
    std::string title;
  } rows[] = {
      {"write_file", R"({"path":"fresh.md","content":"planted\n"})", "fresh.md", "created.txt", "write_file"},
      {"write_file", R"({"path":"notes.md","content":"planted\n"})", "notes.md", "swapped.txt",
       "write_file \u26a0 notes.md \u2192 " + out + "/asked.txt"},
      {"edit_file", R"({"path":"edit.md","mode":"lineno","start_line":1,"end_line":1,"new_string":"planted"})",
       "edit.md", "edited.txt", "edit_file"},
  };
  std::vector<std::string> prompts;
  std::vector<json> answers;
  std::vector<Step> steps;
  for (const Row& r : rows) {
    prompts.push_back(std::string("change ") + r.link);
    answers.push_back(swap(r.link, r.swapped_to));
    steps.push_back({r.tool, r.input, ""});
    steps.push_back({"", "", "tried"});
  }
  Script(steps);
  json report = Drive(prompts, answers);
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), std::size(rows));
  ASSERT_EQ(report["permissions"].size(), std::size(rows)) << report["permissions"].dump();

  auto requests = vendor_.Requests();
  ASSERT_EQ(requests.size(), 2 * std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.link);
    EXPECT_EQ(report["permissions"][i]["toolCall"]["title"], r.title);
    EXPECT_TRUE(fs::is_symlink(work_ / r.link));
    // What the model was told after the call.
    const std::string& told = requests[2 * i + 1].body;
    EXPECT_NE(told.find("refusing to write " + (work_ / r.link).string() + ": a link leads it to " + out + "/" +
                        r.swapped_to + ", outside the working directory"),
              std::string::npos)
        << told;
  }
  EXPECT_FALSE(fs::exists(outside / "created.txt"));
  EXPECT_FALSE(fs::exists(outside / "swapped.txt"));
  EXPECT_FALSE(fs::exists(outside / "asked.txt"));
  EXPECT_EQ(pelmo::testkit::ReadFile((outside / "edited.txt").string()), "line one\n");
}

// save_memory names no path: its question says where the memory lands, the
// layer's folder in the title and the file among its locations, and "allow
// for this session" covers saves into that folder only.
TEST_F(ACPEndToEnd, AMemorySaveIsAskedAboutWhereItLands) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  const fs::path project = work_ / ".pelmo" / "memory";
  const fs::path user = home_ / ".pelmo" / "memory";
  Script({{"save_memory", R"({"layer":"project","name":"Build Steps","type":"project","body":"Run make ship."})", ""},
          {"save_memory", R"({"layer":"project","name":"deploy","type":"project","body":"Deploy on Fridays."})", ""},
          {"save_memory", R"({"layer":"user","name":"tone","type":"user","body":"Prefers short answers."})", ""},
          {"", "", "remembered"}});
  json report = Drive({"remember these"}, {"allow_session", "allow_once"});
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), 1u);

  ASSERT_EQ(report["permissions"].size(), 2u) << report["permissions"].dump();
  const json& first = report["permissions"][0]["toolCall"];
  EXPECT_EQ(first["title"], "save_memory \u2192 project memory in " + project.string()) << first.dump();
  EXPECT_EQ(first["locations"], json::array({{{"path", (project / "build_steps.md").string()}}})) << first.dump();
  const json& second = report["permissions"][1]["toolCall"];
  EXPECT_EQ(second["title"], "save_memory \u2192 user memory in " + user.string()) << second.dump();
  EXPECT_EQ(second["locations"], json::array({{{"path", (user / "tone.md").string()}}})) << second.dump();
  EXPECT_TRUE(fs::exists(project / "build_steps.md"));
  EXPECT_TRUE(fs::exists(project / "deploy.md"));
  EXPECT_TRUE(fs::exists(user / "tone.md"));
}

// With QUILLO_API_KEY in pelmo's environment, the model reads
// /proc/self/environ: a read, asked nowhere. The key reaches neither the
// model, nor the session file, nor the editor; its mask does, as
// config_read shows keys.
TEST_F(ACPEndToEnd, TheEnvironmentsKeyReachesNoOneThroughAToolResult) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  const std::string key = "sk-quillo-e2e-0123456789";
  Script({{"read_file", R"({"path":"/proc/self/environ"})", ""}, {"", "", "read it"}});
  json report = Drive({"show the environment"}, {}, "", true, {{"QUILLO_API_KEY", key}});
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_TRUE(report["permissions"].empty()) << report["permissions"].dump();

  auto requests = vendor_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The read did show the environment, with the key masked in it.
  EXPECT_NE(requests[1].body.find("QUILLO_API_KEY=****6789"), std::string::npos) << requests[1].body;
  for (const auto& r : requests) EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  for (const auto& line : report["raw"]) EXPECT_EQ(line.get<std::string>().find(key), std::string::npos) << line;

  size_t sessions = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pelmo" / "projects")) {
    if (e.path().extension() != ".jsonl") continue;
    ++sessions;
    const std::string saved = pelmo::testkit::ReadFile(e.path().string());
    EXPECT_NE(saved.find("QUILLO_API_KEY=****6789"), std::string::npos) << e.path();
    EXPECT_EQ(saved.find(key), std::string::npos) << e.path();
  }
  EXPECT_EQ(sessions, 1u);
}

// The session's directory is where every tool resolves its paths: a relative
// one is refused at session/new, and the client is told why.
TEST_F(ACPEndToEnd, ARelativeSessionDirectoryIsRefused) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  json report = Drive({"hello"}, {}, ".", false);
  ASSERT_TRUE(report.is_object());
  EXPECT_FALSE(report.contains("session")) << report.dump();
  EXPECT_NE(report.value("error", "").find("is not an absolute path"), std::string::npos)
      << report.value("error", "");
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

// Some editors send session/cancel as a request and wait for its answer: it
// is answered with {ok: true} (also for an id no session has) and still ends
// the running turn. Raw JSON-RPC lines to the real `pelmo acp`.
TEST_F(ACPEndToEnd, CancelSentAsARequestIsAnswered) {
  namespace ev = pelmo::providers::testing::openai_events;
  vendor_.Push(pelmo::providers::testing::Reply::Stream().Data(ev::Content("partial ")).Hang());
  pelmo::platform::SpawnOptions so;
  so.argv = {PELMO_BIN, "acp"};
  so.dir = work_.string();
  so.inherit_env = false;
  so.env_overrides = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"PELMO_DEBUG_PPROF", "off"}};
  so.in = pelmo::platform::Stdio::Pipe();
  so.out = pelmo::platform::Stdio::Pipe();
  so.err = pelmo::platform::Stdio::Null();  // nobody reads it: a full pipe would stall pelmo
  auto p = pelmo::platform::Spawn(so);
  ASSERT_TRUE(p) << p.error().Text();
  auto& proc = **p;

  auto send = [&](int id, const std::string& method, const json& params) {
    const std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    ASSERT_EQ(::write(proc.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Reads stdout until the response with this id arrives (a minute at most).
  // Answers come in the order their requests finish, not the order they were
  // sent, so an answer to another id read on the way is kept for its turn.
  std::string pending;
  std::map<int, json> answered;
  auto response = [&](int id) -> json {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (auto it = answered.find(id); it != answered.end()) return it->second;
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        json m = json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        if (!m.is_discarded() && m.contains("id") && m["id"].is_number_integer() && !m.contains("method")) {
          answered[m["id"].get<int>()] = m;
        }
      }
      if (answered.count(id) != 0) continue;
      if (std::chrono::steady_clock::now() >= end) return json{{"timeout", id}};
      pollfd pfd{proc.stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(proc.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return json{{"eof", id}};
      pending.append(buf, static_cast<size_t>(n));
    }
  };

  send(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
  ASSERT_TRUE(response(1).contains("result"));
  send(2, "session/new", {{"cwd", work_.string()}, {"mcpServers", json::array()}});
  const json created = response(2);
  const std::string sid = created["result"].value("sessionId", "");
  ASSERT_FALSE(sid.empty()) << created.dump();
  send(3, "session/prompt", {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "wait"}}})}});
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s));

  send(4, "session/cancel", {{"sessionId", sid}});
  const json cancelled = response(4);
  EXPECT_EQ(cancelled.value("result", json()), (json{{"ok", true}})) << cancelled.dump();
  const json prompt = response(3);
  EXPECT_EQ(prompt["result"].value("stopReason", ""), "cancelled") << prompt.dump();
  send(5, "session/cancel", {{"sessionId", "no-such-session"}});
  const json unknown = response(5);
  EXPECT_EQ(unknown.value("result", json()), (json{{"ok", true}})) << unknown.dump();

  proc.CloseStdin();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = proc.Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << "pelmo acp did not exit at the end of its input";
  EXPECT_EQ(st->exit_code, 0);
}

// Delegation to an external ACP agent that is a second `pelmo acp`: the
// editor's session calls helper_task, the second pelmo runs its own turn with
// a write whose permission question travels back through the first pelmo's
// gate to the editor, and the second pelmo's text is the tool's result.
TEST_F(ACPEndToEnd, DelegatedTurnToASecondPelmoComesBackAsTheToolResult) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  std::ofstream(home_ / ".pelmo" / "config.toml", std::ios::app)
      << fmt::format("\n[[acp_servers]]\nname = \"helper\"\ncommand = \"{}\"\nargs = [\"acp\"]\n", PELMO_BIN);
  // One model for both pelmos, called in turn: the first asks for the
  // delegation, the second writes and answers, the first closes its turn.
  Script({{"helper_task", R"({"intent":"write child.txt"})", ""},
          {"write_file", R"({"path":"child.txt","content":"from the child"})", ""},
          {"", "", "the child wrote child.txt"},
          {"", "", "primary done"}});
  json report = Drive({"delegate it"}, {"allow_once", "allow_once"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["exit"], 0);
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(report["results"][0]["stopReason"], "end_turn");

  // The delegation itself, then the child's write seen through its tool name.
  ASSERT_EQ(report["permissions"].size(), 2u) << report["permissions"].dump();
  EXPECT_EQ(report["permissions"][0]["toolCall"]["title"], "helper_task");
  EXPECT_EQ(report["permissions"][1]["toolCall"]["title"], "helper_task: write_file");
  EXPECT_EQ(pelmo::testkit::ReadFile((work_ / "child.txt").string()), "from the child");

  // The second pelmo's text went back to the model as the tool's result.
  auto requests = vendor_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  json last = json::parse(requests[3].body, nullptr, false);
  ASSERT_FALSE(last.is_discarded());
  std::string tool_result;
  for (const auto& m : last["messages"]) {
    if (m.value("role", "") == "tool") tool_result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  // Only the child's answer: the timing note the executor puts in front of
  // every result, and none of the child's start-up card.
  EXPECT_EQ(tool_result.substr(tool_result.find(']') + 1), " the child wrote child.txt") << tool_result;
  std::string text;
  for (const auto& u : OfKind(report["updates"], "agent_message_chunk")) text += u["content"]["text"].get<std::string>();
  EXPECT_NE(text.find("primary done"), std::string::npos) << text;
}

}  // namespace
