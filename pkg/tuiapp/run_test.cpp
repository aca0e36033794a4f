/*
 * Checks the choice between UI and plain REPL and the failure path of RunTUIWith, using temporary
 * files for the standard streams so that no terminal is needed.
 */
#include "pkg/tuiapp/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace pelmo::tuiapp {
namespace {

// The rewind is needed because the stream was last written, and C requires a reposition or flush
// before reading it.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(RunTest, UIFailingBeforeTheBackEndStartedEndsAtOnceWithItsError) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  repl::Options o;
  o.StdinReader = in;
  o.StdoutWriter = out;
  o.StderrWriter = err;
  auto start = std::chrono::steady_clock::now();
  // This runner fails without running any of the model's commands, so the back end is never marked
  // as started.
  int code = internal::RunTUIWith(kit::Context::Background(), o, [](tui::Model&, const tui::ProgramOptions&) {
    return errs::Status(errs::Fail(errs::Error::Plain("terminal refused raw mode")));
  });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, repl::kInterrupted);
  // The bound is 7 - 2 = 5 seconds, well short of a full wait even on a slow machine.
  EXPECT_LT(took, kBackendWait - std::chrono::seconds(2)) << "no wait for a back end that never started";
  EXPECT_EQ(ReadAll(err), "pelmo TUI error: terminal refused raw mode\n");
  for (auto* f : {in, out, err}) std::fclose(f);
}

TEST(RunTest, TerminalChoice) {
  std::FILE* file = std::tmpfile();
  repl::Options o;
  o.StdinReader = file;
  o.StdoutWriter = file;
  EXPECT_FALSE(ShouldUseTUI(o)) << "files that are no terminals: plain REPL";
  o.ForceTUI = true;
  EXPECT_TRUE(ShouldUseTUI(o)) << "--tui runs the UI on files";
  char buf[16] = {};
  // A memory stream has no descriptor, so even the forced UI is refused, and Run returns 2 before
  // any UI is set up.
  std::FILE* mem = fmemopen(buf, sizeof buf, "w");
  o.StdoutWriter = mem;
  std::FILE* err = std::tmpfile();
  o.StderrWriter = err;
  EXPECT_EQ(tuiapp::Run(kit::Context::Background(), o), 2);
  EXPECT_EQ(ReadAll(err), "error: --tui requires file-backed terminal input and output\n");
  std::fclose(mem);
  std::fclose(err);
  std::fclose(file);
}

}  // namespace
}  // namespace pelmo::tuiapp
