/*
 * Checks against an in-memory buffer that early text is kept in order, that a refused Attach loses
 * none of it, and that concurrent writers survive the switch.
 */
#include "internal/transport/cli/console_log_writer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pelmo::cli {
namespace {

TEST(ConsoleLogWriter, KeepsLinesUntilAttachedThenWritesThrough) {
  auto w = ConsoleLogWriter::New();
  w->Write("one\n");
  w->Write("");
  w->AsWriter().Write("two\n");
  log::MemoryBuffer buf;
  ASSERT_TRUE(w->Attach(buf.writer()));
  EXPECT_EQ(buf.Text(), "one\ntwo\n");
  w->Write("three\n");
  EXPECT_EQ(buf.Text(), "one\ntwo\nthree\n");
}

TEST(ConsoleLogWriter, EmptyTargetIsRefused) {
  auto w = ConsoleLogWriter::New();
  w->Write("kept\n");
  auto st = w->Attach(log::Writer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "console log target is nil");
  log::MemoryBuffer buf;
  ASSERT_TRUE(w->Attach(buf.writer()));
  EXPECT_EQ(buf.Text(), "kept\n") << "a refused attach must not lose kept lines";
}

TEST(ConsoleLogWriter, LinesFromManyThreadsStayWholeAcrossAttach) {
  auto w = ConsoleLogWriter::New();
  log::MemoryBuffer buf;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([w, t] {
      for (int i = 0; i < 500; ++i) w->Write("line-" + std::to_string(t) + "\n");
    });
  }
  // Attaches while the threads may still be writing, so lines can take both the kept and the
  // direct path.
  ASSERT_TRUE(w->Attach(buf.writer()));
  for (auto& th : threads) th.join();
  std::string text = buf.Text();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("line-", pos)) != std::string::npos; pos += 5) ++lines;
  EXPECT_EQ(lines, 2000u);
  // Each line is 7 bytes: "line-", one digit and the newline. With 4 threads of 500 lines, the
  // size also catches lost or stray bytes.
  EXPECT_EQ(text.size(), 2000u * 7);
}

}  // namespace
}  // namespace pelmo::cli
