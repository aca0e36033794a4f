#include "pkg/tuiapp/output_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace pelmo::tuiapp::internal {
namespace {

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

struct Fixture {
  std::FILE* err = std::tmpfile();
  std::vector<std::string> shown;
  kit::Context ctx;
  kit::CancelFunc cancel;
  std::unique_ptr<OutputSink> sink;
  // terminal: the error stream filters as one on a terminal does.
  explicit Fixture(bool terminal = false) {
    auto [c, f] = kit::WithCancel(kit::Context::Background());
    ctx = c;
    cancel = f;
    sink = std::make_unique<OutputSink>(ctx, [this](tui::Msg m) {
      shown.push_back(std::any_cast<OutputMsg>(m).text);
    }, termout::TextWriter::ForFile(err, termout::StreamKind{terminal, false}));
  }
  ~Fixture() { std::fclose(err); }
};

TEST(OutputSinkTest, ExitLinesReachTheTerminalAfterTheUI) {
  Fixture f;
  f.sink->Write(OutputKind::kProgram, "turn output\n");
  f.sink->Ready();
  f.sink->Write(OutputKind::kProgram, "bye\n");
  f.sink->Closing();
  f.sink->Write(OutputKind::kProgram, "[session] resume hint\n");
  EXPECT_EQ(f.shown.size(), 3u) << "the UI shows everything while it runs";
  EXPECT_EQ(ReadAll(f.err), "") << "nothing on the terminal while the UI has it";
  f.sink->HandOver();
  EXPECT_EQ(ReadAll(f.err), "bye\n[session] resume hint\n") << "since the last wait for input, nothing older";
  f.sink->Write(OutputKind::kProgram, "late\n");
  EXPECT_EQ(ReadAll(f.err), "bye\n[session] resume hint\nlate\n");
}

TEST(OutputSinkTest, AnErrorBeforeTheFirstWaitIsKept) {
  Fixture f;
  f.sink->Write(OutputKind::kProgram, "error: build failed\n");
  f.sink->Closing();
  f.sink->HandOver();
  EXPECT_EQ(ReadAll(f.err), "error: build failed\n");
}

TEST(OutputSinkTest, WritesAfterTheUIEndedAreKeptNotSent) {
  Fixture f;
  f.sink->Ready();
  f.cancel();  // the user quit the UI
  f.sink->Write(OutputKind::kProgram, "[session] hint\n");
  EXPECT_TRUE(f.shown.empty());
  f.sink->HandOver();
  EXPECT_EQ(ReadAll(f.err), "[session] hint\n");
}

// What the back end wrote names models, files and servers: on the way to
// the terminal after the UI it is filtered like every other line, so a
// model name holding a title or clear-screen sequence reaches the screen as
// text only. The UI itself filters what it shows.
TEST(OutputSinkTest, LinesHandedToATerminalAreFiltered) {
  const std::string hostile = "error: unknown model \"x\x1b]0;pwned\x07\x1b[2J\"\n";
  for (bool terminal : {true, false}) {
    Fixture f(terminal);
    f.sink->Write(OutputKind::kProgram, hostile);
    f.sink->Closing();
    f.sink->HandOver();
    f.sink->Write(OutputKind::kProgram, "late \x1b[H\n");
    EXPECT_EQ(f.shown.size(), 1u);
    if (terminal) {
      EXPECT_EQ(ReadAll(f.err), "error: unknown model \"x\"\nlate \n");
    } else {
      EXPECT_EQ(ReadAll(f.err), hostile + "late \x1b[H\n") << "a file or a pipe gets the bytes as they were";
    }
  }
}

}  // namespace
}  // namespace pelmo::tuiapp::internal
