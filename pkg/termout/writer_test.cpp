#include "pkg/termout/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo::termout {
namespace {

// filter: the stream is a terminal, which takes our colours too.
std::shared_ptr<TextWriter> StringWriter(std::string* s, bool filter) {
  return std::make_shared<TextWriter>([s](std::string_view t) { s->append(t); }, StreamKind{filter, filter});
}

// Model and tool text reaching a terminal: every control sequence goes, our
// own colours and plain text (UTF-8 included) stay; piped, nothing changes.
TEST(ControlFilter, RemovesSequencesThatActOnTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"OSC 52 clipboard, BEL", "a\x1b]52;c;ZWNobyBoaQ==\x07z", "az"},
      {"OSC title, ST", "a\x1b]0;pwned\x1b\\z", "az"},
      {"clear screen and home", "a\x1b[2J\x1b[Hz", "az"},
      {"cursor up and erase line", "a\x1b[3A\x1b[2Kz", "az"},
      {"SGR from the model", "a\x1b[31mred\x1b[0mz", "aredz"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\z", "az"},
      {"APC", "a\x1b_Gf=100;AAAA\x1b\\z", "az"},
      {"terminal reset", "a\x1b" "cz", "az"},
      {"charset select", "a\x1b(0z", "az"},
      {"8-bit CSI as UTF-8", "a\xc2\x9b" "2Jz", "az"},
      {"8-bit OSC as UTF-8", "a\xc2\x9d" "52;c;AA\x07z", "az"},
      {"C0 controls", "a\b\x7f\x01z\tq\r\n", "az\tq\r\n"},
      {"UTF-8 text", "héllo 世界 ✓", "héllo 世界 ✓"},
      {"lone C2 at end", "a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripControls(c.in), c.want) << c.name;
}

TEST(ControlFilter, SequencesSplitAcrossChunksAreCaught) {
  std::string in = "one\x1b]52;c;AAAA\x07two\x1b[2Jthree\xc2\x9b" "Hfour é";
  // Every split point of the stream gives the same filtered text.
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    ControlFilter f;
    std::string got = f.Feed(in.substr(0, cut));
    got += f.Feed(in.substr(cut));
    got += f.Finish();
    EXPECT_EQ(got, "onetwothreefour é") << "split at " << cut;
  }
  // An unterminated string stops swallowing after a bound.
  std::string endless = "a\x1b]0;" + std::string(70000, 'x') + "tail";
  EXPECT_TRUE(StripControls(endless).ends_with("tail"));
  EXPECT_LT(StripControls(endless).size(), 10000u);
}

// What moves text the user already sees, or makes a line read other than
// its bytes: a bare carriage return and the bidirectional formatting
// characters are shown escaped; a CR that ends a line, and every other
// character, stays as it was.
TEST(ControlFilter, BareCarriageReturnsAndBidiControlsAreShownEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"CR overwrites the line", "H\rOVERWRITE", "H\\rOVERWRITE"},
      {"CR LF ends a line", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"CR CR LF", "a\r\r\nb", "a\\r\r\nb"},
      {"CR at the very end", "progress 50%\r", "progress 50%\\r"},
      {"CR before an escape", "a\r\x1b[2Kb", "a\\rb"},
      {"LF CR", "a\n\rb", "a\n\\rb"},
      {"RLO in a file name", "invoice_\u202Etxt.exe", "invoice_\\u202etxt.exe"},
      {"LRE", "\u202A", "\\u202a"},
      {"RLE", "\u202B", "\\u202b"},
      {"PDF", "\u202C", "\\u202c"},
      {"LRO", "\u202D", "\\u202d"},
      {"LRI", "\u2066", "\\u2066"},
      {"RLI", "\u2067", "\\u2067"},
      {"FSI", "\u2068", "\\u2068"},
      {"PDI", "\u2069", "\\u2069"},
      {"LRM", "a\u200Eb", "a\\u200eb"},
      {"RLM", "a\u200Fb", "a\\u200fb"},
      {"ALM", "a\u061Cb", "a\\u061cb"},
      {"neighbours stay", "\u200D\u2029\u206A\u2065\u061B\u20AC\u2713", "\u200D\u2029\u206A\u2065\u061B\u20AC\u2713"},
      {"Arabic and Hebrew text stay", "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD",
       "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD"},
      {"lead then ASCII", "\xe2x\xd8y", "\xe2x\xd8y"},
      {"lead then CR", "\xe2\rz", "\xe2\\rz"},
      {"incomplete at the end", "a\xe2\x80", "a\xe2\x80"},
      {"inside a sequence it goes with it", "a\x1b]0;\u202E\x07z", "az"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripControls(c.in), c.want) << c.name;

  // A caller that turns lone CRs into line breaks itself still gets the
  // bidi controls escaped.
  EXPECT_EQ(StripControls("H\rO\u202E", ControlFilter::LoneCR::kKeep), "H\rO\\u202e");
}

TEST(ControlFilter, CarriageReturnsAndBidiControlsSplitAcrossChunks) {
  const std::string in = "a\r\nb\rc\u202Ed\u061Ce\u2713f\r";
  const std::string want = "a\r\nb\\rc\\u202ed\\u061ce\u2713f\\r";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= in.size(); ++cut2) {
      ControlFilter f;
      std::string got = f.Feed(in.substr(0, cut));
      got += f.Feed(in.substr(cut, cut2 - cut));
      got += f.Feed(in.substr(cut2));
      got += f.Finish();
      EXPECT_EQ(got, want) << "split at " << cut << ", " << cut2;
    }
  }
}

TEST(TextWriter, HeldCarriageReturnIsWrittenBeforeLaterTextAndPipesStayExact) {
  std::string tty, pipe;
  auto t = StringWriter(&tty, true);
  auto p = StringWriter(&pipe, false);
  for (auto* w : {t.get(), p.get()}) {
    w->WriteStream("line\r");
    w->WriteStream("\nnext\r");
    w->Write("\n");  // the turn ended mid-line
    w->WriteStream("\u202E");
    w->Write("x\ry");
    w->Write("[tool] name\u2066\n");
  }
  EXPECT_EQ(tty, "line\r\nnext\\r\n\\u202ex\\ry[tool] name\\u2066\n");
  EXPECT_EQ(pipe, "line\r\nnext\r\n\u202Ex\ry[tool] name\u2066\n") << "piped output stays byte-exact";
}

// Everything written is filtered on a terminal, lines of ours included: a
// banner or a warning naming a model or a table from a project's config
// carries that text as much as an answer does. Only Style passes, and only
// colours; a pipe gets no colour of ours.
TEST(TextWriter, OnlyOurColoursPassUnfilteredOnATerminal) {
  std::string tty, pipe;
  auto t = StringWriter(&tty, true);
  auto p = StringWriter(&pipe, false);
  const std::string hostile = "x\x1b]52;c;AA\x07y\x1b[2J";
  for (auto* w : {t.get(), p.get()}) {
    w->Style("\x1b[36m");
    w->Write("> ");
    w->Style("\x1b[0m");
    w->WriteStream(hostile.substr(0, 4));
    w->WriteStream(hostile.substr(4));
    w->Write(hostile);
    w->Write("model=" + hostile + "\n");
  }
  EXPECT_EQ(tty, "\x1b[36m> \x1b[0mxyxymodel=xy\n");
  EXPECT_EQ(pipe, "> " + hostile + hostile + "model=" + hostile + "\n")
      << "piped output stays byte-exact";
}

// A piece is filtered line by line: a sequence a name leaves open ends with
// its line instead of taking our line break and the lines after it.
TEST(TextWriter, ASequenceLeftOpenEndsWithItsLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"open OSC", "[warn] a\x1b]0;title\n[warn] b\n", "[warn] a\n[warn] b\n"},
      {"open CSI", "x\x1b[12\ny", "x\ny"},
      {"open DCS then CR LF", "x\x1bPq\r\ny\r\n", "x\r\ny\r\n"},
      {"CR LF kept, lone CR shown", "a\r\nb\rc\n", "a\r\nb\\rc\n"},
      {"closed sequences", "a\x1b[2Jb\x1b]0;t\x07" "c\n", "abc\n"},
      {"no line break", "a\x1b]0;t", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripLines(c.in), c.want) << c.name;
    std::string got;
    StringWriter(&got, true)->Write(c.in);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TextWriter, StyleTakesOneColourSequenceAndNothingElse) {
  struct Case {
    const char* name;
    std::string in;
    bool written;
  };
  const Case cases[] = {
      {"reset", "\x1b[0m", true},
      {"empty parameters", "\x1b[m", true},
      {"bold red", "\x1b[1;31m", true},
      {"256 colours", "\x1b[38;5;208m", true},
      {"clear screen", "\x1b[2J", false},
      {"window title", "\x1b]0;pwned\x07", false},
      {"colour with text after it", "\x1b[31mtext", false},
      {"two sequences", "\x1b[31m\x1b[2J", false},
      {"private mode", "\x1b[?1049h", false},
      {"text", "plain", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    for (const StreamKind kind : {StreamKind{true, true}, StreamKind{false, true}}) {
      std::string got;
      TextWriter([&](std::string_view t) { got.append(t); }, kind).Style(c.in);
      EXPECT_EQ(got, c.written ? c.in : std::string()) << c.name << " terminal=" << kind.terminal;
    }
    // A stream without colour (not a terminal, --no-color, NO_COLOR) takes none.
    std::string got;
    TextWriter([&](std::string_view t) { got.append(t); }, StreamKind{true, false}).Style(c.in);
    EXPECT_EQ(got, "") << c.name;
  }
}

}  // namespace
}  // namespace pelmo::termout
