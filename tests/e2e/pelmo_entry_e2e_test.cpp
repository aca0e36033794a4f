// The pelmo command line as users meet it: exit statuses, the one error line,
// the first-start template, the state directory override and acp's stderr.log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "pkg/config/load.h"
#include "pkg/platform/process.h"
#include "pkg/session/session.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"

namespace {
namespace fs = std::filesystem;
using pelmo::platform::Command;

using pelmo::testkit::ReadFile;

class PelmoEntry : public pelmo::e2e::ScratchHome {
 protected:
  PelmoEntry() : ScratchHome("entry-e2e") {}

  using Out = pelmo::e2e::ProgramOut;

  // stdin_data: nullopt gives /dev/null (a character device, so the REPL is
  // chosen); a text gives a pipe (one-shot mode).
  // dir: where pelmo starts (the work folder when empty).
  Out Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
          std::optional<std::string> stdin_data = std::nullopt, const fs::path& dir = {}) {
    args.insert(args.begin(), PELMO_BIN);
    Command cmd = CommandIn(std::move(args), env);
    if (!dir.empty()) cmd.dir = dir.string();
    cmd.stdin_data = std::move(stdin_data);
    return pelmo::e2e::RunToEnd(cmd, std::chrono::seconds(60));
  }
};

TEST_F(PelmoEntry, ExitStatusAndErrorLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;
    int code;
    std::string err_line;  // the last line of standard error
    bool ui = false;       // the managed UI draws on standard output
  } cases[] = {
      {{"mcp"}, std::nullopt, 1, "错误：mcp server is reserved for second-stage"},
      {{"--tui", "-p", "hi"}, std::nullopt, 1, "错误：--tui cannot be combined with --prompt"},
      {{"--bogus"}, std::nullopt, 1, "错误：unknown flag: --bogus"},
      {{"frob"}, std::nullopt, 1, "错误：unknown command \"frob\" for \"pelmo\""},
      // A separate word after a bare --resume is a stray argument of the
      // root, most likely meant as the flag's value.
      {{"--resume", "ab"}, std::nullopt, 1,
       "错误：unknown command \"ab\" for \"pelmo\"; did you mean --resume=ab? (--resume takes a value only after "
       "\"=\")"},
      {{"cli", "--resume"}, std::nullopt, 1, "错误：resolve --resume: no sessions to resume in this project"},
      {{"cli", "--resume=ab12"}, std::nullopt, 1,
       "错误：resolve --resume: --resume \"ab12\": no such session in " + work_.string() +
           " (a session is resumed from the folder it was started in)"},
      // cli refuses it the same way: taking the newest session in its
      // place would continue another conversation.
      {{"cli", "--resume", "ab"}, std::nullopt, 1,
       "错误：unknown command \"ab\" for \"pelmo cli\"; did you mean --resume=ab? (--resume takes a value only "
       "after \"=\")"},
      // A flag of the root given before a command that has no use for it
      // is refused, never left unread while the command runs without it
      // (the server would serve, the REPL would wait for a prompt).
      {{"--resume=ab", "acp"}, std::nullopt, 1,
       "错误：unknown flag: --resume for \"pelmo acp\" (a flag of \"pelmo\" only)"},
      {{"-p", "hi", "cli"}, std::nullopt, 1, "错误：unknown flag: -p for \"pelmo cli\" (a flag of \"pelmo\" only)"},
      // Piped input without a prompt chooses one-shot mode; --tui runs the
      // managed UI on the pipes (its frames are the standard output), which
      // ends at the end of its input; with no turn there is no session to
      // resume. (Turns against a model are in frontend_e2e_test:
      // the template's models are on the network.)
      {{}, std::string(""), 2, "error: empty prompt (use -p \"...\" or pipe text into stdin)"},
      {{"--tui"}, std::string(""), 0, "[session] no turn was saved; nothing to resume", true},
      {{}, std::nullopt, 0, "[session] no turn was saved; nothing to resume"},
      // Every tool runs unasked behind serve: off loopback only with a token the user chose.
      {{"serve", "--addr", "0.0.0.0:0"}, std::nullopt, 1,
       "错误：httpapi: listen 0.0.0.0:0: refusing an address off loopback without a token: set serve.token in your "
       "own config.toml"},
      {{"upgrade", "--check"}, std::nullopt, 1, "错误：未配置升级清单地址（upgrade.manifest_url）"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, {}, c.stdin_data);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    EXPECT_EQ(last, c.err_line) << label;
    if (c.ui) {
      EXPECT_TRUE(r.out.ends_with("\x1b[?1049l")) << label << ": the UI leaves the alternate screen";
    } else {
      EXPECT_EQ(r.out, "") << label;
    }
  }
}

// Sessions belong to the folder they were started in: the id of a session
// of the work folder resumes there and is unknown anywhere else, which the
// error says.
TEST_F(PelmoEntry, ASessionResumesOnlyFromItsOwnFolder) {
  pelmo::session::FileStore store((home_ / ".pelmo" / "projects").string());
  pelmo::session::Snapshot saved;
  saved.meta.session_id = "s-of-work";
  saved.meta.cwd = work_.string();
  saved.meta.provider = "p";
  saved.meta.model = "m";
  saved.meta.mode = "primary";
  saved.messages = {pelmo::llm::Message{pelmo::llm::kRoleUser, {pelmo::llm::ContentBlock::OfText("hello")}, false}};
  ASSERT_TRUE(store.Save(saved));
  const fs::path other = root_ / "other";
  pelmo::testkit::MakeProjectRoot(other.string());

  struct Case {
    fs::path dir;
    int code;
    std::string err_line;  // the last line of standard error; empty: not "no such session"
  } cases[] = {
      {work_, 0, ""},
      {other, 1,
       "错误：resolve --resume: --resume \"s-of-work\": no such session in " + other.string() +
           " (a session is resumed from the folder it was started in)"},
  };
  for (const auto& c : cases) {
    auto r = Run({"cli", "--resume=s-of-work"}, {}, std::nullopt, c.dir);
    EXPECT_EQ(r.code, c.code) << c.dir << "\n" << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    if (c.err_line.empty()) {
      EXPECT_EQ(r.err.find("no such session"), std::string::npos) << c.dir << "\n" << r.err;
    } else {
      EXPECT_EQ(last, c.err_line) << c.dir;
    }
  }
}

TEST_F(PelmoEntry, ResumeOfAnUnreadableSessionFileNamesItAndWhereItWent) {
  const fs::path dir = home_ / ".pelmo" / "projects" / pelmo::session::EncodeProjectPath(work_.string());
  fs::create_directories(dir);
  const std::string damaged = "{\"type\":\"meta\",\"meta\":{\"session_id\":\"d1\",\"cwd\n{\"type\":\"message\"}\n";
  struct Case {
    std::string file;  // the session file's name without ".jsonl"
    std::function<void(const fs::path&)> make;
    std::vector<std::string> args;
    std::string want_head;  // the error line up to the file's description
    std::string reason;
  } cases[] = {
      {"d1", [&](const fs::path& p) { std::ofstream(p) << damaged; }, {"--resume=d1"},
       "错误：resolve --resume: --resume \"d1\": ",
       "its first line is not a session record (not JSON)"},
      {"loop1", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, {"cli", "--resume=loop1"},
       "错误：resolve --resume: --resume \"loop1\": ",
       "open " + (dir / "loop1.jsonl").string() + ": too many levels of symbolic links"},
      // Nothing readable at all: a bare --resume names what is there.
      {"d2", [&](const fs::path& p) { std::ofstream(p) << damaged; }, {"cli", "--resume"},
       "错误：resolve --resume: no sessions to resume in this project; ",
       "its first line is not a session record (not JSON)"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / (c.file + ".jsonl");
    c.make(path);
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.file << "\n" << r.err;
    std::string moved;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(c.file + ".jsonl.corrupt-", 0) == 0) moved = e.path().string();
    }
    ASSERT_FALSE(moved.empty()) << c.file << ": set aside\n" << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.file;
    if (c.file != "loop1") {
      EXPECT_EQ(ReadFile(moved), damaged) << "kept byte for byte";
    }
    // The error line is the last one (the first start also announces its template).
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last, c.want_head + "session file " + path.string() + " cannot be read (" + c.reason +
                         "); moved aside to " + moved + "\n")
        << c.file;
  }
}

// A .pelmo that others can write into is passed over, and the project's
// state goes to a folder of the user's own under ~/.pelmo/elsewhere, named
// after the project's path. A deep path (95 bytes and more) once made that
// name too long for a file name: the log, the scheduler, the background jobs
// and the skills were left without a folder.
TEST_F(PelmoEntry, APassedOverStateFolderUnderADeepPathStillGetsItsStandIn) {
  for (fs::path p = root_.parent_path(); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / ".pelmo")) GTEST_SKIP() << p / ".pelmo" << " above the scratch folder is taken first";
    if (p == p.parent_path()) break;
  }
  fs::path deep = root_ / "shared";
  while (deep.string().size() < 140) deep /= "level-of-a-deep-checkout";
  fs::create_directories(deep / ".pelmo");
  ASSERT_EQ(::chmod((deep / ".pelmo").c_str(), 0777), 0);
  auto r = Run({"cli"}, {}, std::nullopt, deep);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find((deep / ".pelmo").string() + " is not used as project state"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("too long"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[warn] scheduler"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("log init failed"), std::string::npos) << r.err;
  std::vector<fs::path> stand_ins;
  for (const auto& e : fs::directory_iterator(home_ / ".pelmo" / "elsewhere")) stand_ins.push_back(e.path());
  ASSERT_EQ(stand_ins.size(), 1u);
  EXPECT_LE(stand_ins[0].filename().string().size(), 255u);
  EXPECT_TRUE(fs::is_directory(stand_ins[0] / "logs")) << "the log has its folder";
  EXPECT_TRUE(fs::is_empty(deep / ".pelmo")) << "nothing of the user's in the folder others can write";
  // The next start finds the same folder.
  r = Run({"cli"}, {}, std::nullopt, deep);
  EXPECT_EQ(r.code, 0) << r.err;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_ / ".pelmo" / "elsewhere")) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(PelmoEntry, VersionAndHelp) {
  auto v = Run({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("pelmo ", 0), 0u) << v.out;
  EXPECT_EQ(v.err, "");
  // version reads no configuration: no template appears.
  EXPECT_FALSE(fs::exists(home_ / ".pelmo"));

  auto h = Run({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("pelmo is a single-binary LLM agent"), std::string::npos);
  EXPECT_NE(h.out.find("--resume string[=\"__last__\"]"), std::string::npos);

  // serve's help says how a request gets in: the header and where the token is.
  auto serve = Run({"serve", "--help"});
  EXPECT_EQ(serve.code, 0);
  EXPECT_NE(serve.out.find("\"Authorization: Bearer <token>\""), std::string::npos) << serve.out;
  EXPECT_NE(serve.out.find("serve-<port>.token"), std::string::npos) << serve.out;

  auto restarted = Run({"upgrade"}, {{"PELMO_UPGRADE_RESTART_CHILD", "1"}});
  EXPECT_EQ(restarted.code, 0);
  EXPECT_EQ(restarted.out, "已进入升级后的新版本 dev\n");
}

TEST_F(PelmoEntry, FirstStartWritesTemplateOnceAndPrivately) {
  auto r = Run({"cli"});
  fs::path cfg = home_ / ".pelmo" / "config.toml";
  ASSERT_TRUE(fs::exists(cfg));
  EXPECT_NE(r.err.find("[pelmo] 已生成默认配置 " + cfg.string()), std::string::npos) << r.err;
  EXPECT_EQ(pelmo::testkit::FileMode(cfg), 0600);
  // The template loads back with the free gateway as default provider.
  auto loaded = pelmo::config::Load(work_.string(), cfg.string());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->agent.default_provider, "kilo-free");

  std::ofstream(cfg, std::ios::app) << "\n# mine\n";
  std::string mine = ReadFile(cfg);
  auto again = Run({"cli"});
  EXPECT_EQ(again.err.find("已生成默认配置"), std::string::npos);
  EXPECT_EQ(ReadFile(cfg), mine) << "an existing config must never be rewritten";
}

TEST_F(PelmoEntry, ConfigDirOverride) {
  fs::path flag_dir = root_ / "flagdir";
  fs::path env_dir = root_ / "envdir";
  Run({"cli", "--config-dir", flag_dir.string()}, {{"PELMO_CONFIG_DIR", env_dir.string()}});
  EXPECT_TRUE(fs::exists(flag_dir / "config.toml")) << "--config-dir is used as given";
  EXPECT_FALSE(fs::exists(env_dir));
  Run({"cli"}, {{"PELMO_CONFIG_DIR", env_dir.string()}});
  EXPECT_TRUE(fs::exists(env_dir / "config.toml"));
  EXPECT_FALSE(fs::exists(home_ / ".pelmo" / "config.toml"));
}

TEST_F(PelmoEntry, BadConfigurationIsNamedAndKept) {
  fs::create_directories(home_ / ".pelmo");
  fs::path user = home_ / ".pelmo" / "config.toml";
  std::ofstream(user) << "[agent\ndefault_model = \"x\"\n";
  std::string before = ReadFile(user);
  auto r = Run({"cli"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("错误：load config: config: config.merge: " + user.string(), 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  EXPECT_EQ(ReadFile(user), before);

  // A key of the wrong type in the project file names the key.
  std::ofstream(user, std::ios::trunc) << "";
  fs::create_directories(work_ / ".pelmo");
  std::ofstream(work_ / ".pelmo" / "config.toml") << "[agent]\nmax_loop_steps = \"ten\"\n";
  auto typed = Run({"cli"});
  EXPECT_EQ(typed.code, 1);
  EXPECT_NE(typed.err.find("max_loop_steps"), std::string::npos) << typed.err;

  // An explicit file that does not exist.
  auto missing = Run({"cli", "--config", (root_ / "nope.toml").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("nope.toml"), std::string::npos) << missing.err;
}

TEST_F(PelmoEntry, UnwritableHomeWarnsAndGoesOn) {
  // A home below a regular file: the template cannot be written.
  std::ofstream(root_ / "file") << "x";
  auto r = Run({"cli"}, {{"HOME", (root_ / "file" / "home").string()}});
  EXPECT_NE(r.err.find("[warn] 无法生成默认配置 "), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("pelmo CLI — "), std::string::npos) << "the REPL still starts: " << r.err;
}

TEST_F(PelmoEntry, AcpWritesLogsToStderrLogNotTheProtocolStreams) {
  // A notification nobody handles: the server logs a warning and answers
  // nothing; the end of input ends the server normally.
  auto r = Run({"acp"}, {}, std::string("{\"jsonrpc\":\"2.0\",\"method\":\"bogus/thing\",\"params\":{}}\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "stdout is the protocol channel";
  // The first-start note goes to the real stderr (before redirection); log
  // records go to stderr.log.
  EXPECT_EQ(r.err.find("bogus/thing"), std::string::npos) << r.err;
  fs::path log = work_ / ".pelmo" / "stderr.log";
  ASSERT_TRUE(fs::exists(log));
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("agent.startup"), std::string::npos) << text;
  EXPECT_NE(text.find("bogus/thing"), std::string::npos) << text;
  EXPECT_EQ(pelmo::testkit::FileMode(log), 0600);
}

}  // namespace
