/*
 * Runs the scratch tool against the actual pins store through the adapter, so that the store's own
 * limit and error text show up in the tool's answers. The rows share one store and depend on their
 * order.
 */
#include "pkg/tools/builtin/pin_slots.h"

#include <gtest/gtest.h>

#include "pkg/pins/pins.h"

namespace pelmo::tools::builtin {
namespace {

TEST(PinSlotsTest, ScratchReachesThePinsStore) {
  EXPECT_EQ(PinSlotsOf(nullptr), nullptr);
  auto store = std::make_shared<pins::Store>();
  ScratchTool scratch(PinSlotsOf(store));
  ExecEnv env;
  struct Case {
    std::string args;
    bool is_error;
    std::string want;
  } cases[] = {
      {R"({"action":"set","label":" goal ","content":"ship"})", false, "pinned[goal] (1/5 slots)."},
      {R"({"action":"set","label":"b","content":"x"})", false, "pinned[b] (2/5 slots)."},
      {R"({"action":"clear","label":"b"})", false, "cleared[b] (1/5 slots)."},
      {R"({"action":"set","label":"c","content":"1"})", false, "pinned[c] (2/5 slots)."},
      {R"({"action":"set","label":"d","content":"1"})", false, "pinned[d] (3/5 slots)."},
      {R"({"action":"set","label":"e","content":"1"})", false, "pinned[e] (4/5 slots)."},
      {R"({"action":"set","label":"f","content":"1"})", false, "pinned[f] (5/5 slots)."},
      {R"({"action":"set","label":"g","content":"1"})", true,
       "scratch.set: pin store full (5/5 slots); free one with Clear before adding"},
  };
  // Clearing b frees a slot, so c brings the count back to 2; goal, c, d, e and f then fill all
  // five, and g is refused.
  for (const auto& c : cases) {
    auto r = scratch.Execute(kit::Context::Background(), c.args, env);
    // A refusal by the store is still a Result, with is_error set, so r must hold a value for the
    // last row too.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->is_error, c.is_error) << c.args;
    EXPECT_EQ(r->Text(), c.want) << c.args;
  }
  // The label arrives trimmed, though the call sent it with spaces around it.
  EXPECT_EQ(store->All().at(0).label, "goal");
  EXPECT_EQ(store->All().at(0).content, "ship");
}

}  // namespace
}  // namespace pelmo::tools::builtin
