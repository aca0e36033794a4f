/*
 * Checks InputDecoder by feeding it raw bytes and comparing the events, written as short strings,
 * with the expected ones. One table of byte strings serves two tests: each row is decoded whole,
 * then cut in two at every place and fed byte by byte, always with the same expected result. The
 * other tests drive a decoder by hand, to look at what is held between calls, at Ctrl pressed
 * alone and at a paste that takes many reads.
 */
#include "pkg/tui/keys.h"

#include <gtest/gtest.h>

namespace pelmo::tui {
namespace {

// Writes each event as one string, so a failure prints readably. A mouse event shows the number of
// its MouseButton: "mouse:1@2,3r" is the left button released at x 2, y 3. Mouse modifiers, motion
// and a paste's truncated flag do not show, so a test that needs them must look at the event
// itself.
std::vector<std::string> Names(const std::vector<InputEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) {
    if (auto* k = std::get_if<KeyMsg>(&ev)) out.push_back(k->Name());
    if (auto* p = std::get_if<PasteMsg>(&ev)) out.push_back("paste:" + p->text);
    if (auto* m = std::get_if<MouseMsg>(&ev))
      out.push_back("mouse:" + std::to_string(static_cast<int>(m->button)) + "@" + std::to_string(m->x) + "," +
                    std::to_string(m->y) + (m->action == MouseAction::kRelease ? "r" : ""));
    if (auto* f = std::get_if<FocusMsg>(&ev)) out.push_back(f->focused ? "focus" : "blur");
  }
  return out;
}

// Uses a new decoder for each call and flushes only after the last chunk. A Flush between chunks
// would turn a split sequence into typed keys.
std::vector<std::string> Decode(const std::vector<std::string>& chunks) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  for (const auto& c : chunks) d.Feed(c, evs);
  d.Flush(evs);
  return Names(evs);
}

struct Case {
  // A std::string, because one row is a NUL byte and needs its length given.
  std::string bytes;
  std::vector<std::string> want;
};

const std::vector<Case>& Table() {
  // The row with "\xff" "a" is written as two literals because a hex escape takes in all hex
  // digits after it, and 'a' is one.
  static const std::vector<Case> t = {
      {"a", {"a"}},
      {"中", {"中"}},
      {"😀", {"😀"}},
      {" ", {"space"}},
      {"\r", {"enter"}},
      {"\n", {"ctrl+j"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"ctrl+h"}},
      {std::string("\0", 1), {"ctrl+space"}},
      {"\x01", {"ctrl+a"}},
      {"\x03", {"ctrl+c"}},
      {"\x04", {"ctrl+d"}},
      {"\x0e", {"ctrl+n"}},
      {"\x10", {"ctrl+p"}},
      {"\x1b[A", {"up"}},
      {"\x1b[B", {"down"}},
      {"\x1bOC", {"right"}},
      {"\x1bOD", {"left"}},
      {"\x1b[1;2A", {"shift+up"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[1;3D", {"alt+left"}},
      {"\x1b[H", {"home"}},
      {"\x1b[F", {"end"}},
      {"\x1b[1~", {"home"}},
      {"\x1b[4~", {"end"}},
      {"\x1b[5~", {"pgup"}},
      {"\x1b[6~", {"pgdown"}},
      {"\x1b[2~", {"insert"}},
      {"\x1b[3~", {"delete"}},
      {"\x1b[3;2~", {"shift+delete"}},
      {"\x1b[5;5~", {"ctrl+pgup"}},
      {"\x1bOP", {"f1"}},
      {"\x1b[1;2Q", {"shift+f2"}},
      {"\x1b[15~", {"f5"}},
      {"\x1b[24~", {"f12"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b\r", {"alt+enter"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x04", {"ctrl+alt+d"}},
      {"\x1b[13;2u", {"shift+enter"}},       // CSI u
      {"\x1b[27;2;13~", {"shift+enter"}},    // modifyOtherKeys
      {"\x1b[13;3u", {"alt+enter"}},
      {"\x1b[99;5u", {"ctrl+c"}},
      {"\x1b[57442;5u", {"ctrl"}},          // the left Ctrl key alone
      {"\x1b[57399u", {}},                  // another kitty functional key: not text
      {"\x1b[<64;10;5M", {"mouse:4@9,4"}},   // wheel up
      {"\x1b[<65;1;1M", {"mouse:5@0,0"}},    // wheel down
      {"\x1b[<0;3;4m", {"mouse:1@2,3r"}},    // left release
      {"\x1b[I", {"focus"}},
      {"\x1b[?1;2c", {}},                    // a device attributes answer: dropped
      {"\x1b[200~hello\r\nworld\x1b[201~", {"paste:hello\r\nworld"}},
      {"\x1b[200~\x1b[31mred\x1b[200~\x1b[201~", {"paste:\x1b[31mred\x1b[200~"}},  // kept raw
      {"a\x1b[200~x\x1b[201~b", {"a", "paste:x", "b"}},
      {"ab\x1b[Ac", {"a", "b", "up", "c"}},
      {"\xff" "a", {"a"}},                   // an invalid byte is dropped
      {"\x1b[M #$", {"mouse:1@2,3"}},        // an X10 mouse report
      {"\x1b[O", {"blur"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1b[99~x", {"x"}},                  // an unknown "~" key is dropped whole
      {"\x1b[201~", {}},                     // a stray paste end marker
      {"\x1b[\x01", {"ctrl+a"}},              // no sequence: the introducer is dropped
      {"\x1b[", {"alt+["}},                  // held, then flushed as typed
      {"\x1bO", {"alt+O"}},
  };
  return t;
}

TEST(InputDecoderTest, BytesToKeys) {
  for (const auto& c : Table()) EXPECT_EQ(Decode({c.bytes}), c.want) << testing::PrintToString(c.bytes);
}

// Reads split the input anywhere: every split of every row gives the same
// events as the whole.
TEST(InputDecoderTest, SplitAcrossReadsAnywhere) {
  for (const auto& c : Table()) {
    // Both parts are non-empty, so a row of one byte has no cuts and is covered by the
    // byte-by-byte run alone.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(Decode({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.want)
          << testing::PrintToString(c.bytes) << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    // The count of 1 makes a one-byte string even of a NUL.
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(Decode(bytes), c.want) << testing::PrintToString(c.bytes) << " byte by byte";
  }
}

TEST(InputDecoderTest, BareCtrlPresses) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  // The length 10 is given because of the NUL inside: eight bytes for the right Ctrl key, the NUL
  // for Ctrl+Space, and an 'a' that must not count as a bare Ctrl.
  d.Feed(std::string("\x1b[57448u\0a", 10), evs);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_TRUE(std::get<KeyMsg>(evs[0]).IsCtrlModifierPress());
  EXPECT_TRUE(std::get<KeyMsg>(evs[1]).IsCtrlModifierPress());
  EXPECT_FALSE(std::get<KeyMsg>(evs[2]).IsCtrlModifierPress());
}

TEST(InputDecoderTest, LoneEscWaitsForFlush) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  d.Feed("\x1b", evs);
  EXPECT_TRUE(evs.empty());
  // Pending is what tells the reader to start its short wait before calling Flush.
  EXPECT_TRUE(d.Pending());
  d.Flush(evs);
  EXPECT_EQ(Names(evs), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
  // Inside a paste nothing is flushed: only the end marker ends it.
  evs.clear();
  d.Feed("\x1b[200~abc\x1b", evs);
  // The last ESC is held here as well, yet Pending is false, since a paste does not end by
  // timeout.
  EXPECT_FALSE(d.Pending());
  d.Flush(evs);
  EXPECT_TRUE(evs.empty());
  d.Feed("[201~", evs);
  // The held ESC was the start of the split end marker.
  EXPECT_EQ(Names(evs), std::vector<std::string>{"paste:abc"});
}

// The body is 3 MiB, well under kMaxPasteBytes, so it must come back whole and not marked as
// truncated.
TEST(InputDecoderTest, BigPasteArrivesWhole) {
  std::string body(3 << 20, 'x');
  body[1000] = '\n';
  InputDecoder d;
  std::vector<InputEvent> evs;
  std::string all = "\x1b[200~" + body + "\x1b[201~";
  // Steps of 4096 bytes make 769 Feed calls, so the text has to build up in the decoder across
  // them and come out as a single event.
  for (size_t i = 0; i < all.size(); i += 4096) d.Feed(std::string_view(all).substr(i, 4096), evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<PasteMsg>(evs[0]).text, body);
  EXPECT_FALSE(std::get<PasteMsg>(evs[0]).truncated);
}

}  // namespace
}  // namespace pelmo::tui
