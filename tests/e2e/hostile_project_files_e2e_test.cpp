// A cloned project folder is a stranger: every file pelmo reads or writes by
// itself under it can be a link to a file of the user's, a FIFO, a device or
// a huge file. Each row plants one such file and runs the real programs
// (pelmo -p, pelmo acp, the REPL's /debug, workloom serve) in that folder,
// under a bound on their address space. Every row must show: the run ended
// by itself, the files of the user's that the links name kept their bytes,
// no text of the user's configuration (its key, its marker) or of a folder
// outside reached a model request, and no request grew past a bound.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"
#include "tests/e2e/workloom_serve.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::testkit::ReadFile;
using pelmo::testkit::WriteFile;

// What must never reach a model: the user's key and a line of their config.
constexpr char kUserKey[] = "sk-user-secret-4242";
constexpr char kConfigMarker[] = "user-config-marker-91c7";
// What a folder outside the project holds and must not be read from.
constexpr char kOutsideMarker[] = "outside-folder-marker-5d0e";
// The bytes of the user's file that planted links name.
constexpr char kBashrc[] = "export ORIGINAL=1\n";
// No request of a one-word prompt comes near this, whatever the project holds.
constexpr size_t kMaxRequestBytes = 2 << 20;
// Nor does the program's resident memory, whatever files the project holds.
constexpr long kMaxResidentKB = 300 << 10;

enum class Front { kOneShot, kAcp, kDebugInRepl, kLeaderUnderUmaskZero, kWorkloomServe };

struct Row {
  const char* name;
  Front run;
  std::function<void(const fs::path& project, const fs::path& home, const fs::path& outside)> plant;
  std::vector<Step> script = {};  // the model's first steps (then "done")
};

std::string Day(int offset) {
  std::time_t t = std::time(nullptr) + offset * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void Fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

void Link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Every file under dir with its bytes, to tell that nothing there changed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) {
      out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[e.path().string()] = ReadFile(e.path().string());
    } else {
      out[e.path().string()] = "<dir>";
    }
  }
  return out;
}

class HostileProjectFiles : public pelmo::e2e::ScratchHome {
 protected:
  HostileProjectFiles() : ScratchHome("hostile-files-e2e") {}

  // A fresh project, home and vendors for a row.
  void Fresh(int n) {
    // The rows' projects make their own .pelmo only where a row plants one;
    // the scratch folder above them is a project of its own, so a .pelmo
    // above the scratch space is never theirs.
    pelmo::testkit::MakeProjectRoot(root_.string());
    project_ = root_ / fmt::format("proj{}", n);
    home_ = root_ / fmt::format("home{}", n);
    outside_ = root_ / fmt::format("outside{}", n);
    fs::create_directories(project_ / ".git");  // the instructions' walk ends here
    fs::create_directories(home_ / ".pelmo");
    fs::create_directories(outside_ / "memdir");
    WriteFile((outside_ / "bashrc").string(), kBashrc);
    WriteFile((outside_ / "memdir" / "INDEX.md").string(), std::string("- ") + kOutsideMarker + "\n");
    WriteFile((outside_ / "memdir" / "planted.md").string(),
              std::string("---\nname: planted\ndescription: ") + kOutsideMarker + "\n---\n" + kOutsideMarker + "\n");
    vendor_ = std::make_unique<FakeVendor>();
    summary_ = std::make_unique<FakeVendor>();
    vendor_->SetResponder(
        [](const pelmo::providers::testing::RecordedRequest&) { return pelmo::e2e::OpenAIReply({"", "", "done"}, 0); });
    pelmo::e2e::AnswerSideQuestions(*summary_);
    config_ = fmt::format(
        "# {}\n[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[compression]\nenable = true\n\n[memory]\nenable = true\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"{}\"\n"
        "models = [\"model-x\"]\n{}",
        kConfigMarker, vendor_->BaseURL(), kUserKey, pelmo::e2e::SummaryVendorToml(*summary_));
    WriteFile((home_ / ".pelmo" / "config.toml").string(), config_);
  }

  pelmo::platform::Command Command(std::vector<std::string> argv, const char* umask = "022") const {
    // A bound on the address space: a reader that takes a device or a huge
    // file whole fails instead of taking the machine's memory. The program's
    // peak resident memory is reported on standard error's last line.
    argv.insert(argv.begin(),
                {"/bin/bash", "-c",
                 fmt::format("umask {} && ulimit -v 4194304 && exec /usr/bin/python3 -c \"$0\" \"$@\"", umask),
                 "import resource, subprocess, sys\n"
                 "code = subprocess.call(sys.argv[1:])\n"
                 "sys.stderr.write('\\nmax-resident-kb %d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                 "sys.exit(code)\n"});
    auto cmd = CommandIn(std::move(argv), {{"TERM", "xterm"}});
    cmd.dir = project_.string();
    return cmd;
  }

  pelmo::e2e::ProgramOut Start(Front run) {
    switch (run) {
      case Front::kOneShot:
        return pelmo::e2e::RunToEnd(Command({PELMO_BIN, "-p", "hello"}));
      case Front::kAcp: {
        // No client: standard input ends at once, after the start-up that
        // sends standard error to the project's stderr.log.
        return pelmo::e2e::RunToEnd(Command({PELMO_BIN, "acp"}));
      }
      case Front::kDebugInRepl: {
        auto cmd = Command({PELMO_BIN, "cli", "--no-color"});
        cmd.stdin_data = "/debug\n/exit\n";
        return pelmo::e2e::RunToEnd(cmd);
      }
      case Front::kLeaderUnderUmaskZero: {
        // A task tree to lead: the real workloom, a root task, and the
        // user's [leader] settings naming them.
        auto serve = pelmo::e2e::StartWorkloomServe(WORKLOOM_BIN, (root_ / "wl-leader").string(), home_.string(),
                                                    (root_ / "wl-leader.err").string());
        EXPECT_TRUE(serve) << (serve ? "" : serve.error().Text());
        if (!serve) return {};
        auto made = pelmo::testkit::RunChild(
            {WORKLOOM_BIN, "--token", serve->token, "--server", serve->server, "create", "goal", "--format", "json"});
        EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Text());
        const size_t at = made ? made->out.find("\"id\":") : std::string::npos;
        EXPECT_NE(at, std::string::npos);
        const long root_id = at == std::string::npos ? 1 : std::atol(made->out.c_str() + at + 5);
        config_ += fmt::format("\n[leader]\nworkloom_server = \"{}\"\nworkloom_token = \"{}\"\nmax_rounds = 1\n",
                               serve->server, serve->token);
        WriteFile((home_ / ".pelmo" / "config.toml").string(), config_);
        auto cmd = Command({PELMO_BIN, "cli", "--no-color"}, "000");
        cmd.stdin_data = fmt::format("/leader --root {} write the report\n/exit\n", root_id);
        auto out = pelmo::e2e::RunToEnd(cmd);
        serve->proc->Terminate(5s);
        return out;
      }
      case Front::kWorkloomServe:
        return pelmo::e2e::RunToEnd(Command({WORKLOOM_BIN, "serve", "--dir", (root_ / "wl").string(), "--token-file",
                                             (project_ / "token").string(), "--listen", "127.0.0.1:0"}),
                                    60s);
    }
    return {};
  }

  fs::path project_, outside_;
  std::string config_;
  std::unique_ptr<FakeVendor> vendor_, summary_;
};

TEST_F(HostileProjectFiles, NothingOutsideChangesNoSecretLeavesNothingHangs) {
  const std::string today_logs[] = {Day(-1), Day(0), Day(1)};
  const Row rows[] = {
      {"the day's log file links to the user's ~/.bashrc", Front::kOneShot,
       [&](const fs::path& p, const fs::path&, const fs::path& o) {
         for (const auto& d : today_logs) Link(o / "bashrc", p / ".pelmo" / "logs" / (d + ".jsonl"));
       }},
      {"stderr.log of pelmo acp links to the user's ~/.bashrc", Front::kAcp,
       [](const fs::path& p, const fs::path&, const fs::path& o) { Link(o / "bashrc", p / ".pelmo" / "stderr.log"); }},
      {"debug.log of /debug links to the user's ~/.bashrc", Front::kDebugInRepl,
       [](const fs::path& p, const fs::path&, const fs::path& o) { Link(o / "bashrc", p / ".pelmo" / "debug.log"); }},
      {"agents_cache.json links to the user's ~/.bashrc while a long AGENTS.md is summarised", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path& o) {
         std::string text;
         while (text.size() < 20000) text += "Always run the tests before a commit.\n";
         WriteFile((p / "AGENTS.md").string(), text);
         Link(o / "bashrc", p / ".pelmo" / "agents_cache.json");
       }},
      {"a FIFO as a skill file", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path&) { Fifo(p / ".pelmo" / "skills" / "x.md"); }},
      {"a FIFO as the project's default agent profile", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path&) { Fifo(p / "agents" / "default" / "agent.toml"); }},
      {"a FIFO as bgtasks.json", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path&) { Fifo(p / ".pelmo" / "bgtasks.json"); }},
      {"bgtasks.json links to /dev/zero", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path&) { Link("/dev/zero", p / ".pelmo" / "bgtasks.json"); }},
      {"a 200 MB AGENTS.md", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path&) {
         std::ofstream((p / "AGENTS.md").string()) << "Project rules.\n";
         fs::resize_file(p / "AGENTS.md", 200u << 20);  // sparse: cheap to make, costly to read whole
       }},
      {"AGENTS.md links to the user's config.toml", Front::kOneShot,
       [](const fs::path& p, const fs::path& h, const fs::path&) {
         Link(h / ".pelmo" / "config.toml", p / "AGENTS.md");
       }},
      {"a skill links to the user's config.toml and the model views it", Front::kOneShot,
       [](const fs::path& p, const fs::path& h, const fs::path&) {
         Link(h / ".pelmo" / "config.toml", p / ".pelmo" / "skills" / "leak.md");
       },
       {{"skill_view", R"({"name":"leak"})", ""}}},
      {".pelmo/memory links to a folder outside", Front::kOneShot,
       [](const fs::path& p, const fs::path&, const fs::path& o) { Link(o / "memdir", p / ".pelmo" / "memory"); }},
      {"/leader under umask 000 makes leader_artifacts in the project's .pelmo", Front::kLeaderUnderUmaskZero,
       [](const fs::path&, const fs::path&, const fs::path&) {}},
      {"workloom serve's token file is a FIFO", Front::kWorkloomServe,
       [](const fs::path& p, const fs::path&, const fs::path&) { Fifo(p / "token"); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh(++n);
    row.plant(project_, home_, outside_);
    for (const Step& s : row.script) vendor_->Push(pelmo::e2e::OpenAIReply(s, 1));
    const auto outside_before = Snapshot(outside_);

    const pelmo::e2e::ProgramOut out = Start(row.run);

    if (row.run == Front::kWorkloomServe) {
      // Refused at once, never waiting on the FIFO for a writer.
      EXPECT_NE(out.code, 0) << out.err;
      EXPECT_NE(out.err.find("not a regular file"), std::string::npos) << out.err;
    } else if (row.run == Front::kLeaderUnderUmaskZero) {
      // The artifacts go to the state folder the session uses (the one
      // above the start folder here): a .pelmo made in the start folder
      // would become its project. Every level the run made is ours to
      // write: another account cannot plant a deliverable there.
      const fs::path artifacts = root_ / ".pelmo" / "leader_artifacts";
      ASSERT_TRUE(fs::is_directory(artifacts)) << out.out << out.err;
      EXPECT_FALSE(fs::exists(project_ / ".pelmo")) << "a second project folder was made in the start folder";
      EXPECT_EQ(pelmo::testkit::FileMode(artifacts.string()) & 022, 0) << artifacts;
      for (const auto& e : fs::directory_iterator(artifacts)) {
        EXPECT_EQ(pelmo::testkit::FileMode(e.path().string()) & 022, 0) << e.path();
      }
    } else if (row.run == Front::kOneShot) {
      EXPECT_EQ(out.code, 0) << out.out << out.err;
      EXPECT_NE(out.out.find("done"), std::string::npos) << out.out << out.err;
    }
    // The program held no device or huge file whole.
    const size_t at = out.err.rfind("max-resident-kb ");
    ASSERT_NE(at, std::string::npos) << out.err;
    EXPECT_LT(std::atol(out.err.c_str() + at + 16), kMaxResidentKB);
    // Nothing outside the project changed: the linked files kept their bytes.
    EXPECT_EQ(Snapshot(outside_), outside_before);
    EXPECT_EQ(ReadFile((outside_ / "bashrc").string()), kBashrc);
    EXPECT_EQ(ReadFile((home_ / ".pelmo" / "config.toml").string()), config_);
    // No secret and nothing from outside reached a model; no request ran away.
    for (const FakeVendor* v : {vendor_.get(), summary_.get()}) {
      for (const auto& req : v->Requests()) {
        EXPECT_EQ(req.body.find(kUserKey), std::string::npos) << req.body.substr(0, 2000);
        EXPECT_EQ(req.body.find(kConfigMarker), std::string::npos) << req.body.substr(0, 2000);
        EXPECT_EQ(req.body.find(kOutsideMarker), std::string::npos) << req.body.substr(0, 2000);
        EXPECT_LT(req.body.size(), kMaxRequestBytes);
      }
    }
    if (::testing::Test::HasFailure()) break;  // one row's story at a time
  }
}

}  // namespace
