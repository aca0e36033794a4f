// One session in two processes, as users meet it: a REPL in one terminal
// has a session open while other terminals and an editor ask for it. The
// real pelmo binary (the plain line REPL on pipes, and `pelmo acp`) against
// a loopback fake model, with a scratch home. Checked: who is refused and
// what they are told, what the model was sent, and that the session file
// ends up with every turn said in it.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using pelmo::e2e::Collector;
using pelmo::e2e::Step;
using pelmo::testkit::ReadFile;

class SessionWriter : public pelmo::e2e::ScratchHome {
 protected:
  SessionWriter() : ScratchHome("session-writer-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::WriteOneVendorConfig(home_, vendor_, side_);
    pelmo::e2e::AnswerSideQuestions(side_);
  }

  void Answer(const std::string& text) { vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", text}, ++calls_)); }

  static std::vector<std::string> Pelmo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELMO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  pelmo::e2e::ProgramOut Run(const std::vector<std::string>& args, const std::string& input) {
    auto cmd = CommandIn(Pelmo(args), {{"TERM", "dumb"}});
    cmd.stdin_data = input;
    return pelmo::e2e::RunToEnd(cmd);
  }

  std::unique_ptr<pelmo::platform::Process> Start(const std::vector<std::string>& args) {
    auto so = SpawnIn(Pelmo(args), {{"TERM", "dumb"}});
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.stderr_to_stdout = true;
    auto p = pelmo::platform::Spawn(so);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? std::move(*p) : nullptr;
  }

  // A REPL on pipes (its output and error as one stream) that the test
  // talks to a line at a time; at is how far the test has read.
  struct Repl {
    std::unique_ptr<pelmo::platform::Process> proc;
    std::unique_ptr<Collector> out;
    size_t at = 0;
  };

  void Open(Repl& r, const std::vector<std::string>& args) {
    r.proc = Start(args);
    ASSERT_TRUE(r.proc);
    r.out = std::make_unique<Collector>(r.proc->stdout_fd());
  }

  // Says line, the model answering "reply <line>", and reads up to that
  // answer.
  void Say(Repl& r, const std::string& line) {
    Answer("reply " + line);
    ASSERT_EQ(pelmo::platform::WriteAll(r.proc->stdin_fd(), line + "\n"), 0);
    ASSERT_NE(r.at = r.out->WaitFor("reply " + line, r.at), std::string::npos) << r.out->Text();
  }

  // A whole turn: the answer and the prompt after it.
  void Turn(Repl& r, const std::string& line) {
    ASSERT_NO_FATAL_FAILURE(Say(r, line));
    ASSERT_NE(r.at = r.out->WaitFor("> ", r.at), std::string::npos) << r.out->Text();
  }

  // The saved sessions of the work directory, by id.
  std::vector<std::string> SessionIDs() const {
    std::vector<std::string> ids;
    const fs::path root = home_ / ".pelmo" / "projects";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".jsonl") ids.push_back(it->path().stem().string());
    }
    return ids;
  }

  std::string SessionFile(const std::string& id) const {
    const fs::path root = home_ / ".pelmo" / "projects";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() == id + ".jsonl") return ReadFile(e.path().string());
    }
    return {};
  }

  pelmo::providers::testing::FakeVendor vendor_;
  pelmo::providers::testing::FakeVendor side_;
  int calls_ = 0;
};

// `pelmo acp` driven line by line over its standard streams.
class ACP {
 public:
  explicit ACP(std::unique_ptr<pelmo::platform::Process> p) : p_(std::move(p)) {}
  ~ACP() {
    if (!p_) return;
    p_->CloseStdin();
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    EXPECT_TRUE(p_->Wait(ctx)) << "pelmo acp did not end with its input";
    cancel();
  }
  // The answer to one request (a minute at most).
  json Call(const std::string& method, const json& params) {
    const int id = ++next_;
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    EXPECT_EQ(pelmo::platform::WriteAll(p_->stdin_fd(), line), 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        json m = json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (!m.is_discarded() && m.contains("id") && m["id"] == id && !m.contains("method")) return m;
      }
      if (std::chrono::steady_clock::now() >= end) return json{{"timeout", method}};
      pollfd pfd{p_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(p_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return json{{"eof", method}};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::unique_ptr<pelmo::platform::Process> p_;
  std::string pending_;
  int next_ = 0;
};

TEST_F(SessionWriter, ASessionOpenInOneREPLIsNoOneElsesToWriteAndKeepsEveryTurn) {
  // An earlier conversation, closed: the one a bare --resume should find
  // while the newer one is still open in the first terminal.
  Answer("reply OLD-0");
  auto old = Run({"cli"}, "OLD-0\n");
  ASSERT_EQ(old.code, 0) << old.err;
  ASSERT_EQ(SessionIDs().size(), 1u);
  const std::string earlier = SessionIDs().front();

  // Terminal A: a new session, one turn said and saved.
  Repl a;
  ASSERT_NO_FATAL_FAILURE(Open(a, {"cli", "--no-color"}));
  ASSERT_NO_FATAL_FAILURE(Turn(a, "ALPHA-1"));
  std::string open;
  for (const auto& id : SessionIDs()) {
    if (id != earlier) open = id;
  }
  ASSERT_FALSE(open.empty()) << "A's first turn is on disk";
  const std::string told = fmt::format("session {} is open in another pelmo process (pid {})", open, a.proc->pid());
  // A refusal also says how to get at the session.
  const std::string refusal = told + "; close it there, or type /fork there to go on in a copy and leave this session free";

  // Others asking for A's session by name are refused at once, told which
  // process has it and how to free it, and send the model nothing.
  struct Opener {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int want_code;
    std::string want;
  } openers[] = {
      {"its id", {"cli", "--resume=" + open}, "BRAVO-2\n", 1, refusal},
      {"the start of its id", {"cli", "--resume=" + open.substr(0, 8)}, "BRAVO-2\n", 1, refusal},
      // A REPL already running on a session of its own stays on it.
      {"/resume in another REPL", {"cli"}, "/resume " + open + "\n", 0, "[error] /resume: " + refusal},
  };
  for (const auto& o : openers) {
    SCOPED_TRACE(o.name);
    const size_t requests = vendor_.RequestCount();
    auto b = Run(o.args, o.input);
    EXPECT_EQ(b.code, o.want_code) << b.err;
    EXPECT_NE(b.err.find(o.want), std::string::npos) << b.err;
    EXPECT_EQ(vendor_.RequestCount(), requests) << "the refused REPL ran a turn";
  }

  // A bare --resume continues the conversation the user left, not the one
  // still open elsewhere, and says so.
  Answer("reply BRAVO-2");
  auto b = Run({"cli", "--resume"}, "BRAVO-2\n");
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_NE(b.err.find(fmt::format("[session] {}; resuming {}", told, earlier)), std::string::npos) << b.err;
  EXPECT_NE(SessionFile(earlier).find("BRAVO-2"), std::string::npos);

  // An editor loading A's session is answered with an error naming A; the
  // connection stays, and a session nobody has open loads.
  {
    ACP editor(Start({"acp"}));
    ASSERT_TRUE(editor.Call("initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}})
                    .contains("result"));
    json refused = editor.Call("session/load", {{"sessionId", open}, {"cwd", work_.string()}, {"mcpServers", json::array()}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused["error"].value("message", "").find(refusal), std::string::npos) << refused.dump();
    json loaded =
        editor.Call("session/load", {{"sessionId", earlier}, {"cwd", work_.string()}, {"mcpServers", json::array()}});
    EXPECT_TRUE(loaded.contains("result")) << loaded.dump();
  }

  // A goes on and leaves; everything it said is in its file, nothing of the
  // others, and it names the session to resume.
  ASSERT_NO_FATAL_FAILURE(Turn(a, "ALPHA-3"));
  a.proc->CloseStdin();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = a.proc->Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_NE(a.out->WaitFor("pelmo --resume=" + open, a.at), std::string::npos) << a.out->Text();
  std::string saved = SessionFile(open);
  for (const char* said : {"ALPHA-1", "reply ALPHA-1", "ALPHA-3", "reply ALPHA-3"}) {
    EXPECT_NE(saved.find(said), std::string::npos) << said << " is lost:\n" << saved;
  }
  EXPECT_EQ(saved.find("BRAVO"), std::string::npos) << saved;

  // Closed in A, the session is free: the next opener continues it whole.
  Answer("reply BRAVO-4");
  b = Run({"cli", "--resume=" + open}, "BRAVO-4\n");
  EXPECT_EQ(b.code, 0) << b.err;
  const auto reqs = vendor_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find("ALPHA-3"), std::string::npos) << "the resumed history reaches the model";
  saved = SessionFile(open);
  for (const char* said : {"ALPHA-1", "reply ALPHA-1", "ALPHA-3", "reply ALPHA-3", "BRAVO-4", "reply BRAVO-4"}) {
    EXPECT_NE(saved.find(said), std::string::npos) << said << " is lost:\n" << saved;
  }
}

// The lock file taken away under a running REPL (removed by hand) and the
// session opened by another REPL through the new one: the first stops
// saving rather than write over the other's file, says so after the turn,
// and at its end names what was not saved instead of a session to resume.
TEST_F(SessionWriter, AREPLThatLostItsSessionSaysSoAndNeverOffersItToResume) {
  Repl a;
  ASSERT_NO_FATAL_FAILURE(Open(a, {"cli", "--no-color"}));
  ASSERT_NO_FATAL_FAILURE(Turn(a, "ALPHA-1"));
  ASSERT_EQ(SessionIDs().size(), 1u);
  const std::string id = SessionIDs().front();
  fs::path lock;
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pelmo" / "projects")) {
    if (e.path().filename() == id + ".jsonl.lock") lock = e.path();
  }
  ASSERT_FALSE(lock.empty()) << "A holds its session through a lock file beside it";
  ASSERT_TRUE(fs::remove(lock));

  auto b = Start({"cli", "--no-color", "--resume=" + id});
  ASSERT_TRUE(b);
  Collector tb(b->stdout_fd());
  ASSERT_NE(tb.WaitFor("> ", 0), std::string::npos) << tb.Text();
  const std::string b_file = SessionFile(id);

  ASSERT_NO_FATAL_FAILURE(Say(a, "ALPHA-2"));
  const std::string told = fmt::format("session {} is open in another pelmo process (pid {})", id, b->pid());
  const size_t refused = a.out->WaitFor("[error] session not saved to ", a.at);
  ASSERT_NE(refused, std::string::npos) << a.out->Text();
  EXPECT_NE(a.out->Text().find(told, refused), std::string::npos) << a.out->Text();
  EXPECT_EQ(SessionFile(id), b_file) << "A wrote over the session B has open";

  a.proc->CloseStdin();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = a.proc->Wait(ctx);
  ASSERT_TRUE(st);
  const size_t end = a.out->WaitFor(fmt::format("[session] {} could not be saved", id), a.at);
  ASSERT_NE(end, std::string::npos) << a.out->Text();
  EXPECT_EQ(a.out->Text().find("Resume next time with", a.at), std::string::npos) << a.out->Text();

  b->CloseStdin();
  ASSERT_TRUE(b->Wait(ctx));
  cancel();
  EXPECT_NE(tb.WaitFor("pelmo --resume=" + id, 0), std::string::npos) << tb.Text();
}

// Under a file-size limit (a shell's ulimit -f, a batch system's) a save
// that would pass it fails as on a full disk: the REPL says so, keeps the
// turn in memory and saves it with the next turn once the limit is gone,
// instead of being ended by SIGXFSZ with the turn just shown lost.
TEST_F(SessionWriter, AFileSizeLimitFailsASaveInsteadOfEndingTheREPL) {
  Repl a;
  ASSERT_NO_FATAL_FAILURE(Open(a, {"cli", "--no-color"}));
  ASSERT_NO_FATAL_FAILURE(Turn(a, "ONE-1"));
  ASSERT_NO_FATAL_FAILURE(Turn(a, "TWO-2"));
  ASSERT_EQ(SessionIDs().size(), 1u);
  const std::string id = SessionIDs().front();
  const std::string second = SessionFile(id);
  // Room for the second save, not for the third.
  const pid_t pid = a.proc->pid();
  struct rlimit lim {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &lim), 0) << std::strerror(errno);
  const rlim_t unlimited = lim.rlim_max;
  lim.rlim_cur = second.size() + 16;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0) << std::strerror(errno);

  ASSERT_NO_FATAL_FAILURE(Say(a, "THREE-3"));
  const size_t told = a.out->WaitFor("[error] session not saved to ", a.at);
  ASSERT_NE(told, std::string::npos) << a.out->Text();
  EXPECT_NE(a.out->Text().find("(kept in memory; the next save retries)", told), std::string::npos) << a.out->Text();
  ASSERT_NE(a.at = a.out->WaitFor("> ", told), std::string::npos) << a.out->Text();
  EXPECT_EQ(SessionFile(id), second) << "the failed save left the file as it was";
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pelmo" / "projects")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "left behind: " << e.path();
  }

  lim.rlim_cur = unlimited;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(Turn(a, "FOUR-4"));
  const std::string file = SessionFile(id);
  for (const char* said : {"ONE-1", "TWO-2", "THREE-3", "FOUR-4"}) {
    EXPECT_NE(file.find(std::string("reply ") + said), std::string::npos) << said << " is not in the file:\n" << file;
  }

  a.proc->CloseStdin();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = a.proc->Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, 0) << a.out->Text();
  EXPECT_EQ(st->exit_code, 0) << a.out->Text();
}

// A turn whose save failed is kept in memory, and it is not dropped when
// the REPL replaces its agent: /mode, /new, /clear and /resume save it
// first; when that fails too, the same session's new agent goes on from
// the conversation in memory (not from the file, which lacks the turn) and
// saves it whole once it can, and a switch to another session says the turn
// is lost. Either way the user is told.
TEST_F(SessionWriter, AnUnsavedTurnIsSavedOrToldWhenTheREPLReplacesItsAgent) {
  Answer("reply BASE-0");
  ASSERT_EQ(Run({"cli"}, "BASE-0\n").code, 0);
  ASSERT_EQ(SessionIDs().size(), 1u);
  const std::string base = SessionIDs().front();
  Answer("reply OTHER-0");
  ASSERT_EQ(Run({"cli"}, "OTHER-0\n").code, 0);
  std::string other;
  for (const auto& id : SessionIDs()) {
    if (id != base) other = id;
  }
  ASSERT_FALSE(other.empty());

  struct Case {
    std::string command;
    bool mended;        // the store works again before the command
    bool same_session;  // the command goes on in the session it replaces
    std::string told;   // what the command adds to its own answer
  } cases[] = {
      {"/mode plan", true, true, ""},
      {"/mode plan", false, true, "(kept in memory; the next save retries)"},
      // (/resume lists the store first: it needs the store to work.)
      {"/resume " + base, true, true, ""},
      {"/new", true, false, ""},
      {"/new", false, false, "its turns since the last save are lost"},
      {"/clear", true, false, ""},
      {"/resume " + other, true, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.mended ? " (store mended)" : " (store still broken)"));
    const std::string unsaved = fmt::format("UNSAVED-{}", ++n);
    const std::string after = fmt::format("AFTER-{}", n);
    Repl r;
    ASSERT_NO_FATAL_FAILURE(Open(r, {"cli", "--no-color", "--resume=" + base}));
    ASSERT_NO_FATAL_FAILURE(Turn(r, fmt::format("SAVED-{}", n)));
    BreakSessionStore();
    ASSERT_NO_FATAL_FAILURE(Say(r, unsaved));
    ASSERT_NE(r.at = r.out->WaitFor("(kept in memory; the next save retries)", r.at), std::string::npos)
        << r.out->Text();
    ASSERT_NE(r.at = r.out->WaitFor("> ", r.at), std::string::npos) << r.out->Text();
    r.at += 2;
    if (c.mended) MendSessionStore();
    ASSERT_EQ(pelmo::platform::WriteAll(r.proc->stdin_fd(), c.command + "\n"), 0);
    const size_t answered = r.out->WaitFor("> ", r.at);
    ASSERT_NE(answered, std::string::npos) << r.out->Text();
    const std::string said = r.out->Text().substr(r.at, answered - r.at);
    r.at = answered + 2;
    EXPECT_EQ(said.find("[error] rebuild"), std::string::npos) << said;
    if (c.told.empty()) {
      EXPECT_EQ(said.find("[error]"), std::string::npos) << said;
      EXPECT_NE(SessionFile(base).find("reply " + unsaved), std::string::npos)
          << "saved before the agent was replaced:\n" << r.out->Text();
    } else {
      EXPECT_NE(said.find(c.told), std::string::npos) << said;
    }
    if (!c.mended) MendSessionStore();
    ASSERT_NO_FATAL_FAILURE(Turn(r, after));
    if (!c.same_session && !c.mended) {
      // Nothing saves the replaced agent's conversation again: no line may
      // say the next save retries it.
      EXPECT_EQ(r.out->Text().find("(kept in memory; the next save retries)", answered), std::string::npos)
          << r.out->Text().substr(answered);
    }
    if (c.same_session) {
      const std::string file = SessionFile(base);
      EXPECT_NE(file.find("reply " + unsaved), std::string::npos) << "the unsaved turn was dropped:\n" << r.out->Text();
      EXPECT_NE(file.find("reply " + after), std::string::npos) << r.out->Text();
    }
    r.proc->CloseStdin();
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    auto st = r.proc->Wait(ctx);
    cancel();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 0) << r.out->Text();
  }
}

// The same over ACP: a mode change rebuilds the session's agent, and a
// turn whose save failed must survive it, also when the save fails again.
TEST_F(SessionWriter, AnACPModeChangeKeepsATurnWhoseSaveFailed) {
  ACP acp(Start({"acp"}));
  ASSERT_TRUE(acp.Call("initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}).contains("result"));
  json made = acp.Call("session/new", {{"cwd", work_.string()}, {"mcpServers", json::array()}});
  const std::string id = made["result"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  auto prompt = [&](const std::string& text) {
    Answer("reply " + text);
    json r = acp.Call("session/prompt",
                      {{"sessionId", id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  };
  ASSERT_NO_FATAL_FAILURE(prompt("ACP-SAVED"));
  BreakSessionStore();
  ASSERT_NO_FATAL_FAILURE(prompt("ACP-UNSAVED"));
  json switched = acp.Call("session/set_mode", {{"sessionId", id}, {"modeId", "plan"}});
  ASSERT_TRUE(switched.contains("result")) << switched.dump();
  MendSessionStore();
  ASSERT_NO_FATAL_FAILURE(prompt("ACP-AFTER"));
  const std::string file = SessionFile(id);
  for (const char* said : {"ACP-SAVED", "ACP-UNSAVED", "ACP-AFTER"}) {
    EXPECT_NE(file.find(std::string("reply ") + said), std::string::npos) << said << " is not in the file";
  }
}

// A resumed session whose file has damaged lines after its first goes on
// with what could be read, and says how many lines it left out and where
// the file as it was read is kept, as a file whose first line is damaged
// already does.
TEST_F(SessionWriter, AResumeSaysHowManyDamagedLinesItLeftOutAndWhereTheFileIsKept) {
  Answer("reply ONE-1");
  Answer("reply TWO-2");
  Answer("reply THREE-3");
  ASSERT_EQ(Run({"cli"}, "ONE-1\nTWO-2\nTHREE-3\n").code, 0);
  ASSERT_EQ(SessionIDs().size(), 1u);
  const std::string id = SessionIDs().front();
  fs::path path;
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pelmo" / "projects")) {
    if (e.path().filename() == id + ".jsonl") path = e.path();
  }
  ASSERT_FALSE(path.empty());
  // Two message lines (the second turn's) cut short, as a torn write would.
  std::vector<std::string> lines;
  {
    std::istringstream in(ReadFile(path.string()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  int cut = 0;
  for (auto& line : lines) {
    if (line.find("TWO-2") != std::string::npos) {
      line = line.substr(0, line.size() / 2);
      ++cut;
    }
  }
  ASSERT_EQ(cut, 2) << "the second turn's question and answer";
  {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
  }
  const std::string damaged = ReadFile(path.string());

  Answer("reply FOUR-4");
  auto resumed = Run({"cli", "--no-color", "--resume=" + id}, "FOUR-4\n");
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  const std::string want = fmt::format("[warn] session {}: 2 damaged line(s) of {} could not be read and were left out; "
                                       "the file as it was read is kept at ",
                                       id, path.string());
  const size_t told = resumed.err.find(want);
  ASSERT_NE(told, std::string::npos) << resumed.err;
  EXPECT_LT(told, resumed.err.find("> ")) << "told as the session starts, before the first prompt:\n" << resumed.err;
  const size_t at = told + want.size();
  const std::string copy = resumed.err.substr(at, resumed.err.find('\n', at) - at);
  EXPECT_EQ(ReadFile(copy), damaged) << "the copy is the file as it was read: " << copy;
  const std::string now = SessionFile(id);
  EXPECT_NE(now.find("reply ONE-1"), std::string::npos);
  EXPECT_NE(now.find("reply THREE-3"), std::string::npos);
  EXPECT_NE(now.find("reply FOUR-4"), std::string::npos);
}

// A session is its opener's from the moment it is made, before anything
// is saved: a second editor loading the id the first was just given is
// refused and told which process has it, until the first one ends.
TEST_F(SessionWriter, ANewSessionIsItsMakersBeforeItsFirstSave) {
  auto first_proc = Start({"acp"});
  ASSERT_TRUE(first_proc);
  const pid_t first_pid = first_proc->pid();
  std::optional<ACP> first(std::in_place, std::move(first_proc));
  const json init = {{"protocolVersion", 1}, {"clientCapabilities", json::object()}};
  ASSERT_TRUE(first->Call("initialize", init).contains("result"));
  json made = first->Call("session/new", {{"cwd", work_.string()}, {"mcpServers", json::array()}});
  const std::string id = made["result"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  EXPECT_TRUE(SessionIDs().empty()) << "nothing is saved yet";

  ACP second(Start({"acp"}));
  ASSERT_TRUE(second.Call("initialize", init).contains("result"));
  const json load = {{"sessionId", id}, {"cwd", work_.string()}, {"mcpServers", json::array()}};
  json refused = second.Call("session/load", load);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"].value("message", ""),
            fmt::format("session {} is open in another pelmo process (pid {}); close it there, or type /fork there "
                        "to go on in a copy and leave this session free",
                        id, first_pid));
  EXPECT_EQ(refused["error"]["data"].value("pid", 0), first_pid) << refused.dump();

  first.reset();  // the first editor goes
  json loaded = second.Call("session/load", load);
  EXPECT_TRUE(loaded.contains("result")) << loaded.dump();
}

}  // namespace
