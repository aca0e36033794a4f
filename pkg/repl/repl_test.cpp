#include "pkg/repl/repl.h"

#include <gtest/gtest.h>

namespace pelmo::repl {
namespace {

TEST(TurnInterruptor, CallsTheStoredCancelOutsideItsLock) {
  TurnInterruptor t;
  EXPECT_FALSE(t.Interrupt()) << "nothing stored";
  EXPECT_FALSE(t.Active());
  int calls = 0;
  // The cancel function may call back in (a UI that clears on cancel).
  t.Set([&] {
    ++calls;
    EXPECT_TRUE(t.Active());
  });
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.Interrupt());
  EXPECT_TRUE(t.Interrupt()) << "stays stored after an interrupt";
  EXPECT_EQ(calls, 2);
  t.Clear();
  EXPECT_FALSE(t.Interrupt());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pelmo::repl
