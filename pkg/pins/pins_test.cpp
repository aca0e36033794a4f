/*
 * Exercises the pin store through its public calls: setting and clearing pins, the slot and
 * content limits, rendering, restoring and the JSON form. Most tests fill a fresh Store with Set
 * and read it back through All, Count or Snapshot. Where a test needs a state it cannot reach
 * through Set, such as a pin with no time or more slots than the limit, it builds a Persisted by
 * hand and passes it to Restore. The last test runs setters, clearers and readers on one store
 * from several threads.
 */
#include "pkg/pins/pins.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/textutil/utf8.h"

namespace pelmo::pins {
namespace {

using namespace std::chrono_literals;

// Keeps the order All gives, so a test can compare order as well as membership.
std::vector<std::string> Labels(const Store& s) {
  std::vector<std::string> out;
  for (const Slot& slot : s.All()) out.push_back(slot.label);
  return out;
}

TEST(PinsSetTest, RefusalsLeaveTheStoreUnchanged) {
  Store s;
  ASSERT_TRUE(s.Set("goal", "ship it"));
  struct Case {
    std::string label, content, want;
  } cases[] = {
      {"", "x", "pin label required"},
      {"a", "", "pin content required (use Clear to remove)"},
  };
  for (const auto& c : cases) {
    auto r = s.Set(c.label, c.content);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(s.Count(), 1u);
}

TEST(PinsSetTest, FiveSlotsThenFullButExistingLabelsStillAccepted) {
  Store s;
  for (std::string l : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(s.Set(l, "v-" + l));
  auto full = s.Set("f", "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "pin store full (5/5 slots); free one with Clear before adding");
  // Re-setting one of the five moves it to the end of the order.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s.Set("b", "new"));
  EXPECT_EQ(Labels(s), (std::vector<std::string>{"a", "c", "d", "e", "b"}));
  // A label differing only in case is a new slot: still refused while full.
  EXPECT_FALSE(s.Set("A", "x"));
  // Only "a" goes, so the count drops from five to four and the refused "A" then fits.
  s.Clear("a");
  s.Clear("nope");  // unknown label: no change, no report
  EXPECT_EQ(s.Count(), 4u);
  EXPECT_TRUE(s.Set("A", "x"));
}

TEST(PinsSetTest, ContentLimitCutsOnACharacterBoundary) {
  const std::string mark(kTruncatedMark);
  // The 2034 kept bytes leave 14 of the 2048 for the mark. In the last case the character would
  // fill bytes 2033 to 2035, so only 2033 are kept and the result ends one byte short of the
  // limit.
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"exactly the limit", std::string(2048, 'x'), std::string(2048, 'x')},
      {"one byte over", std::string(2049, 'x'), std::string(2034, 'x') + mark},
      // 2033 ASCII bytes then a 3-byte character spanning the 2034 cut: the
      // character goes whole, never in part.
      {"cut inside a character", std::string(2033, 'x') + "中" + std::string(100, 'y'),
       std::string(2033, 'x') + mark},
  };
  for (const auto& c : cases) {
    Store s;
    ASSERT_TRUE(s.Set("l", c.content));
    const std::string got = s.All().at(0).content;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxContentBytes) << c.name;
    EXPECT_TRUE(textutil::ValidUTF8(got)) << c.name;
  }
}

TEST(PinsRenderTest, Forms) {
  Store empty;
  EXPECT_EQ(empty.Render(), "");

  Persisted saved;
  // With an empty label the map key is rendered instead, and kZeroTime leaves out set_at.
  saved.slots["k"] = Slot{"", "no time\nsecond line", kZeroTime};
  // The slot's own label wins over its key "q". Its quote is escaped while the content is written
  // verbatim, and the 123ms are dropped from set_at.
  saved.slots["q"] = Slot{"q\"x", "<b>&", Time{} + std::chrono::seconds(1700000000) + 123ms};
  auto s = Restore(saved);
  EXPECT_EQ(s->Render(),
            "<pins>\n"
            "  <pin label=\"k\">no time\nsecond line</pin>\n"
            "  <pin label=\"q\\\"x\" set_at=\"2023-11-14T22:13:20Z\"><b>&</pin>\n"
            "</pins>");
}

TEST(PinsRestoreTest, KeepsEverySlotWithoutLimits) {
  Persisted saved;
  for (int i = 0; i < 7; ++i) {
    // Seven slots of 3000 bytes exceed both the five-slot and the 2048-byte limit that Set
    // applies.
    saved.slots["l" + std::to_string(i)] = Slot{"l" + std::to_string(i), std::string(3000, 'z'), kZeroTime};
  }
  auto s = Restore(saved);
  EXPECT_EQ(s->Count(), 7u);
  EXPECT_EQ(s->All()[0].content.size(), 3000u);
  EXPECT_FALSE(s->Set("new", "x"));
  for (int i = 0; i < 2; ++i) s->Clear("l" + std::to_string(i));
  EXPECT_FALSE(s->Set("new", "x"));  // five still held
  s->Clear("l2");
  EXPECT_TRUE(s->Set("new", "x"));
}

TEST(PinsJSONTest, RoundTripAndForm) {
  Store s;
  // Set in reverse order, so the order check below cannot pass on insertion order.
  ASSERT_TRUE(s.Set("zeta", "last"));
  ASSERT_TRUE(s.Set("alpha", "first"));
  const Persisted snap = s.Snapshot();
  const std::string text = EncodeJSON(snap);
  // Labels in ascending byte order; slot keys in field order.
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  EXPECT_NE(text.find("{\"label\":\"alpha\",\"content\":\"first\",\"set_at\":\""), std::string::npos);
  auto back = DecodeJSON(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, snap);

  auto zero = DecodeJSON(R"({"slots":{"k":{"label":"k","content":"c","set_at":"0001-01-01T00:00:00Z"}}})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->slots.at("k").set_at, kZeroTime);
  EXPECT_EQ(EncodeJSON(*zero), R"({"slots":{"k":{"label":"k","content":"c","set_at":"0001-01-01T00:00:00Z"}}})");

  for (const char* bad : {"{", R"({"slots":[]})", R"({"slots":{"k":{"set_at":"yesterday"}}})",
                          R"({"slots":{"k":{"content":5}}})"}) {
    EXPECT_FALSE(DecodeJSON(bad)) << bad;
  }
  // The brackets and braces balance, so the depth is what must be refused; the message check tells
  // this from a type error on label.
  const std::string deep = R"({"slots":{"k":{"label":)" + std::string(100000, '[') + std::string(100000, ']') + "}}}";
  auto refused = DecodeJSON(deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("nesting exceeds"), std::string::npos) << refused.error().Text();
}

TEST(PinsConcurrencyTest, SettersAndReadersTogether) {
  Store s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        (void)s.Set("l" + std::to_string((t + i) % 6), "v");
        s.Clear("l" + std::to_string(i % 6));
        (void)s.Render();
        (void)s.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  // What remains depends on the interleaving, so only the upper bound can be checked.
  EXPECT_LE(s.Count(), kMaxSlots);
}

}  // namespace
}  // namespace pelmo::pins
