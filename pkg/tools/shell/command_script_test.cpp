/*
 * Runs the python tool against a real python3 and the powershell tool against a shell script that
 * prints its own arguments, then compares whole answers. Durations vary, so Normalized blanks them
 * before a comparison. Tests that need a process to end early use short time limits or a cancel,
 * with Guard as an outer limit in case the tool's own fails. Several tests redirect PATH or TMPDIR
 * for their scope, which changes the environment of the whole process, so they must not run in
 * parallel threads.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/tools/shell/command_common.h"
#include "pkg/tools/shell/command_script.h"
#include "pkg/tools/shell/powershell_tool.h"
#include "pkg/tools/shell/python_tool.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Eventually;
using testkit::GoneOrZombie;
using testing::Call;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testkit::ScopedEnv;

// The answer with its duration replaced, for exact comparisons.
std::string Normalized(const std::string& text) {
  // "status=success duration=87ms" becomes "status=success duration=D". Only the first line of the
  // answer can match in practice, and a form with minutes such as "2m3.5s" is left as it is.
  return std::regex_replace(text, std::regex("^status=(\\w+) duration=[0-9.]+[mµn]?s\n"), "status=$1 duration=D\n");
}

// The Python tests run Debian's python3 when there is one: a version
// manager's shim in front of it on PATH can take seconds to start, longer
// than the time limits some tests set.
class PythonToolTest : public ::testing::Test {
 protected:
  PythonToolTest() {
    if (fs::exists("/usr/bin/python3")) path_.emplace("PATH", "/usr/bin:/bin");
  }

 private:
  // Optional because the constructor decides whether PATH is replaced at all; as a member, the
  // override lasts for the whole test.
  std::optional<ScopedEnv> path_;
};

kit::Context Guard() {
  static std::vector<kit::CancelFunc> keep;
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
  // The cancel functions are stored for the life of the program and not called here, so a guarded
  // context is ended by its 60 seconds.
  keep.push_back(cancel);
  return ctx;
}

TEST(ScriptTimeoutTest, Table) {
  struct Case {
    int64_t given;
    std::chrono::nanoseconds want;
  } cases[] = {{0, 120s}, {-3, 120s}, {1, 1s}, {900, 900s}, {INT64_MAX, std::chrono::seconds(1'000'000'000)}};
  // Zero and negative values select the default of 120 seconds, and INT64_MAX is clamped before it
  // is converted to nanoseconds, where it would overflow.
  for (const auto& c : cases) EXPECT_EQ(ScriptTimeout(c.given), c.want) << c.given;
}

TEST_F(PythonToolTest, AnswerFormat) {
  TempDir tmp;
  // Script files are created under TMPDIR, so pointing it at an empty directory lets the check at
  // the end see any file left behind.
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // Some cases rest on details of the answer. "  pass  " would be an indentation error if Python
  // received it unchanged, so its success shows that the code is trimmed. A missing final line
  // feed is added to stdout but not to stderr, and a nonzero exit without output still says "(no
  // output)". The bytes d6 d0 ce c4 are not valid UTF-8 and are expected to be decoded as GBK.
  struct Case {
    std::string code;
    std::string want;
    bool is_error;
  } cases[] = {
      {"print('hello')", "status=success duration=D\n--- stdout ---\nhello\n", false},
      {"import sys; sys.stderr.write('only err')", "status=success duration=D\n--- stderr ---\nonly err", false},
      {"  pass  ", "status=success duration=D\n(no output)", false},
      {"import sys; sys.stdout.write('no newline'); sys.stdout.flush(); sys.stderr.write('e')",
       "status=success duration=D\n--- stdout ---\nno newline\n--- stderr ---\ne", false},
      {"raise SystemExit(3)", "status=error duration=D\n(no output)", true},
      {"print('\\x1b[31mred\\x1b[0m')", "status=success duration=D\n--- stdout ---\nred\n", false},
      {"import sys; sys.stdout.buffer.write(b'\\xd6\\xd0\\xce\\xc4')", "status=success duration=D\n--- stdout ---\n中文\n",
       false},
      {"import os; print(os.environ['PYTHONIOENCODING'], os.environ['PYTHONUTF8'], os.environ['PYTHONDONTWRITEBYTECODE'])",
       "status=success duration=D\n--- stdout ---\nutf-8 1 1\n", false},
      {"print('\\u4e2d')", "status=success duration=D\n--- stdout ---\n中\n", false},
  };
  PythonTool tool;
  ExecEnv env;
  env.cwd = tmp.path();
  for (const auto& c : cases) {
    Result r = Call(tool, env, {{"code", c.code}});
    EXPECT_EQ(Normalized(r.Text()), c.want) << c.code;
    EXPECT_EQ(r.is_error, c.is_error) << c.code;
  }
  EXPECT_TRUE(testkit::DirNames(tmp.path()).empty()) << "every script file is removed";
}

TEST_F(PythonToolTest, OutputLimits) {
  PythonTool tool;
  ExecEnv env;
  env.cwd = fs::temp_directory_path().string();
  // 80,000 bytes in three runs of different letters: the 20,000 'a' are exactly the head, the last
  // 30,000 'c' exactly the tail, and the 30,000 'b' between them are what the marker counts.
  Result r = Call(tool, env, {{"code", "import sys; sys.stdout.write('a'*20000 + 'b'*30000 + 'c'*30000)"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(Normalized(r.Text()), "status=success duration=D\n--- stdout ---\n" + std::string(20000, 'a') +
                                      "\n... [30000 bytes omitted] ...\n" + std::string(30000, 'c') + "\n");

  // Stdout sits exactly on its limit, so no marker may appear. Stderr has no tail part and no
  // marker: 10,000 of its 50,000 bytes remain.
  r = Call(tool, env, {{"code", "import sys; sys.stdout.write('x'*50000); sys.stderr.write('e'*50000)"}});
  EXPECT_EQ(Normalized(r.Text()), "status=success duration=D\n--- stdout ---\n" + std::string(50000, 'x') +
                                      "\n--- stderr ---\n" + std::string(10000, 'e'))
      << "50,000 bytes of stdout are kept whole; stderr keeps its head";
}

TEST_F(PythonToolTest, ArgumentErrorsAndWorkingDirectory) {
  PythonTool tool;
  ExecEnv env;
  TempDir tmp;
  env.cwd = tmp.path();
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"{\"code\": 1}", "invalid args: "},
      {"[]", "invalid args: "},
      {"{\"code\": \" \\n \"}", "code required"},
      {"{\"code\": \"x\", \"timeout_seconds\": true}", "invalid args: "},
  };
  for (const auto& c : cases) {
    // Execute is called directly because some inputs are deliberately not valid argument objects.
    // Bad arguments must come back as an error Result inside a successful return, not as a failed
    // call.
    auto r = tool.Execute(kit::Context::Background(), c.input, env);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_error);
    // rfind with position 0 tests for a prefix; the rest of an "invalid args: " message is left
    // open.
    EXPECT_EQ(r->Text().rfind(c.want, 0), 0u) << c.input << " -> " << r->Text();
  }
  Result r = Call(tool, env, {{"code", "import os; print(os.getcwd())"}});
  // os.getcwd() reports the path with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(Normalized(r.Text()), "status=success duration=D\n--- stdout ---\n" + fs::canonical(tmp.path()).string() + "\n");
}

TEST_F(PythonToolTest, TimeLimitKillsTheWholeGroup) {
  PythonTool tool;
  ExecEnv env;
  env.cwd = fs::temp_directory_path().string();
  // The grandchild ignores SIGTERM, and an ignored signal stays ignored across exec, so the sleep
  // ends early only if the group also gets SIGKILL. The pid is printed with flush=True because
  // buffered output would be lost when Python is killed.
  Result r = Call(tool, env,
                  {{"code", "import subprocess, time\n"
                            "p = subprocess.Popen(['sh', '-c', 'trap \"\" TERM; exec sleep 300'])\n"
                            "print(p.pid, flush=True)\n"
                            "time.sleep(300)"},
                   {"timeout_seconds", 3}},
                  Guard());
  EXPECT_TRUE(r.is_error);
  std::smatch m;
  std::string text = r.Text();
  // The first group can take the whole hint because the hint is a single line and "." does not
  // match a line feed.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("status=timeout duration=[0-9.]+m?s\n(.*)\n--- stdout ---\n([0-9]+)\n")))
      << text;
  EXPECT_EQ(m[1].str(), DaemonTimeoutHint("python"));
  pid_t grandchild = std::stoi(m[2].str());
  // Polled, since the kernel may need a moment to end the process, and a zombie counts as gone
  // because reaping it is up to its new parent.
  EXPECT_TRUE(Eventually([&] { return GoneOrZombie(grandchild); })) << "grandchild " << grandchild << " survived";
}

TEST_F(PythonToolTest, EndlessOutputStaysBoundedAndEnds) {
  PythonTool tool;
  ExecEnv env;
  env.cwd = fs::temp_directory_path().string();
  Result r = Call(tool, env, {{"code", "while True: print('y' * 1000)"}, {"timeout_seconds", 3}}, Guard());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text().rfind("status=timeout", 0), 0u);
  // At most 50,000 bytes of output are kept; the remaining 2,000 leave room for the status line,
  // the hint, the stdout header and the marker.
  EXPECT_LT(r.Text().size(), 52'000u);
  EXPECT_NE(r.Text().find(" bytes omitted] ...\n"), std::string::npos);
}

TEST_F(PythonToolTest, BackgroundChildHoldingThePipesDoesNotHang) {
  PythonTool tool;
  ExecEnv env;
  env.cwd = fs::temp_directory_path().string();
  // The sleep inherits Python's stdout and stderr, so the pipes stay open after Python exits.
  // Waiting for end of file alone would last up to 300 seconds, and the guard would turn the
  // answer into an error.
  Result r = Call(tool, env,
                  {{"code", "import subprocess\np = subprocess.Popen(['sleep', '300'])\nprint(p.pid)"}}, Guard());
  EXPECT_FALSE(r.is_error) << r.Text();
  std::smatch m;
  std::string text = r.Text();
  // The pid is needed for cleanup: a successful run leaves the sleep alive, and the test ends it
  // itself.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("--- stdout ---\n([0-9]+)\n"))) << text;
  ::kill(std::stoi(m[1].str()), SIGKILL);
}

TEST_F(PythonToolTest, CancellationIsAnError) {
  TempDir tmp;
  const std::string flag = tmp / "started";
  auto [ctx, cancel] = kit::WithCancel(Guard());
  // The script creates the flag file as its first step, so waiting for it makes the cancel arrive
  // during the run and not before the interpreter has started.
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return fs::exists(flag); });
    cancel();
  });
  PythonTool tool;
  ExecEnv env;
  env.cwd = tmp.path();
  Result r = Call(tool, env, {{"code", "import time\nopen('started', 'w').close()\ntime.sleep(300)"}}, ctx);
  canceller.join();
  EXPECT_TRUE(r.is_error);
  // Cancelling must read "error", not "timeout", and so carries no hint about long-lived
  // processes.
  EXPECT_EQ(Normalized(r.Text()), "status=error duration=D\n(no output)");
}

TEST_F(PythonToolTest, MissingInterpreterSaysWhy) {
  TempDir empty;
  // Replaces the PATH set by the fixture with a directory that holds no programs, so python3
  // cannot be found.
  ScopedEnv path("PATH", empty.path());
  PythonTool tool;
  ExecEnv env;
  env.cwd = empty.path();
  Result r = Call(tool, env, {{"code", "print(1)"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Normalized(r.Text()),
            "status=error duration=D\n--- stderr ---\nexec: \"python3\": executable file not found in $PATH");
}

TEST(PowerShellInlineSafeTest, Table) {
  struct Case {
    std::string script;
    bool inline_safe;
  } cases[] = {
      {"Get-Service | Where-Object Status -eq 'Running'", true},
      {"Write-Output \"hi\"", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"Get-Date\nGet-Date", false},
      {"Get-Date\r", false},
      {"Write-Output `t", false},
      {"Write-Output '中'", false},
      {"Write-Output \"odd", false},
      {"Write-Output 'it''s'", true},
      {"Write-Output it's", false},
  };
  // Length is accepted up to 256 and refused at 257. Line breaks, a backtick, non-ASCII text and
  // an unpaired quote are refused too: 'it''s' holds four single quotes and passes, it's holds one
  // and does not.
  for (const auto& c : cases) EXPECT_EQ(PowerShellInlineSafe(c.script), c.inline_safe) << c.script;
}

// A stand-in for pwsh that reports how it was started.
std::string FakePwsh(const TempDir& dir) {
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  const std::string path = bin + "/pwsh";
  // The four arguments -NoProfile, -NonInteractive, -ExecutionPolicy and Bypass come first, so $5
  // tells the two forms apart and $6 is the command text or the script path. Printing the file
  // with cat lets a test see its content, which is gone once the run is over.
  WriteFile(path,
            "#!/bin/sh\n"
            "printf 'telemetry=%s\\n' \"$POWERSHELL_TELEMETRY_OPTOUT\"\n"
            "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
            "if [ \"$5\" = \"-File\" ]; then printf 'file=%s\\n' \"$6\"; cat \"$6\"; fi\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(PowerShellToolTest, InlineAndFileForms) {
  TempDir dir;
  const std::string pwsh = FakePwsh(dir);
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  PowerShellTool tool(pwsh);
  ExecEnv env;
  env.cwd = dir.path();
  const std::string preamble(kPowerShellPreamble);

  // The spaces around the script are missing from the expected argument: the tool trims it before
  // it adds the preamble.
  Result r = Call(tool, env, {{"script", "  Get-Service | Where-Object Status -eq 'Running'  "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(Normalized(r.Text()),
            "status=success duration=D\n--- stdout ---\ntelemetry=1\narg=-NoProfile\narg=-NonInteractive\n"
            "arg=-ExecutionPolicy\narg=Bypass\narg=-Command\narg=" +
                preamble + "Get-Service | Where-Object Status -eq 'Running'\n");

  // Each script breaks one of the inline rules: a line break, a backtick, non-ASCII text, an
  // unpaired quote. All four must therefore go through a file.
  for (const std::string script : {"Get-Date\nGet-Date", "Write-Output `t", "Write-Output '中文'", "Write-Output \"odd"}) {
    r = Call(tool, env, {{"script", script}});
    EXPECT_FALSE(r.is_error) << script;
    std::string text = r.Text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("arg=-File\narg=(.*)\nfile=(.*)\n"))) << text;
    const std::string file = m[1].str();
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(tmp.path())) << file;
    EXPECT_EQ(fs::path(file).filename().string().rfind("pelmo-ps-", 0), 0u) << file;
    EXPECT_TRUE(file.ends_with(".ps1")) << file;
    // The file starts with a UTF-8 byte order mark, then the preamble and the script. The last
    // line feed is not in the file; RunScript adds it because the output of cat ends without one.
    EXPECT_TRUE(text.ends_with("file=" + file + "\n\xEF\xBB\xBF" + preamble + script + "\n")) << text;
    EXPECT_FALSE(fs::exists(file)) << "removed after the run";
  }
}

TEST(PowerShellToolTest, FindingTheInterpreter) {
  TempDir empty;
  {
    ScopedEnv path("PATH", empty.path());
    // The factory gives no tool when nothing is found, while a tool built directly with an empty
    // path reports the problem when it is called.
    EXPECT_EQ(NewPowerShellTool(), nullptr) << "no powershell tool without an interpreter";
    PowerShellTool tool("");
    ExecEnv env;
    Result r = Call(tool, env, {{"script", "Get-Date"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), "no pwsh/powershell on PATH");
    // PATH is still empty here, so these answers show that the arguments are checked before the
    // interpreter is looked for.
    EXPECT_EQ(Call(tool, env, {{"script", "  "}}).Text(), "script required");
    EXPECT_EQ(Call(tool, env, {{"script", 3}}).Text().rfind("invalid args: ", 0), 0u);
  }
  TempDir dir;
  const std::string pwsh = FakePwsh(dir);
  // PATH now holds only the fake's directory. That is enough for the call below, since "Get-Date"
  // goes inline and the fake then needs nothing but shell builtins, not cat.
  ScopedEnv path("PATH", fs::path(pwsh).parent_path().string());
  auto tool = NewPowerShellTool();
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->binary_path(), pwsh);
  EXPECT_EQ(tool->Name(), "powershell");
  EXPECT_EQ(tool->Modes(), (std::vector<std::string>{"primary", "worker"}));
  json schema = json::parse(tool->InputSchema());
  EXPECT_EQ(schema["required"], json::array({"script"}));
  PowerShellTool searching("");
  ExecEnv env;
  EXPECT_FALSE(Call(searching, env, {{"script", "Get-Date"}}).is_error) << "an empty path searches at the call";
}

TEST(ScriptToolsTest, SchemasAndDescriptions) {
  PythonTool python;
  json schema = json::parse(python.InputSchema());
  EXPECT_EQ(schema["properties"]["timeout_seconds"]["maximum"], 600);
  EXPECT_EQ(schema["required"], json::array({"code"}));
  // The description has to explain the marker with a literal N, so its wording must be kept in
  // step with OmittedMarker.
  EXPECT_NE(python.Description().find("[N bytes omitted]"), std::string::npos);
  PowerShellTool ps("pwsh");
  EXPECT_NE(ps.Description().find("-File"), std::string::npos);
  EXPECT_EQ(SafetyOf(&python), Safety::kMutating);
  EXPECT_EQ(SafetyOf(&ps), Safety::kMutating);
}

}  // namespace
}  // namespace pelmo::tools::builtin
