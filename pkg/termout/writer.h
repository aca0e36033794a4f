// Text for the user's terminal: the one filter for text from outside, and
// the writer every line for the terminal goes through.
//
// Text a model writes, a tool brings back from a file or a web page, a
// project's config.toml names, or a server or an update manifest sends, may
// hold escape sequences that a terminal obeys: OSC 52 writes the clipboard,
// OSC 0/2 set the window title, DCS/APC/PM/SOS strings reach terminal
// extensions, CSI sequences clear the screen or move the cursor over what was
// shown. A bare carriage return moves back over what the line already showed,
// and the bidirectional overrides and isolates make a line read other than
// its bytes (a file name that ends in "txt.exe" shown as "exe.txt"). A line
// of ours that names such a thing carries it as much as a model's answer, so
// a TextWriter filters everything written to it when it goes to a terminal:
// the sequences are removed, the other two shown escaped. Our own colours
// are the one thing that passes, through Style, which takes nothing else. A
// writer that goes to a pipe or a file passes every byte unchanged, so
// redirected output stays byte-exact, and carries no colour of ours either.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelmo::termout {

// Removes terminal control from a stream of text: every ESC sequence (CSI,
// OSC, DCS, APC, PM, SOS and the two-byte forms), their 8-bit C1 forms as
// UTF-8 (U+0080..U+009F), and C0 control bytes other than tab, line feed and
// carriage return. The bidirectional formatting characters (U+202A..U+202E,
// U+2066..U+2069, U+200E, U+200F, U+061C) are shown escaped as Go quotes them
// ("\u202e"), and so is a carriage return that does not end a line ("\r"):
// CR directly followed by LF is a line ending and stays. A sequence, a
// character or a CR LF may be split across Feed calls. Everything else,
// UTF-8 text included, passes unchanged. Not safe for concurrent use.
class ControlFilter {
 public:
  // What becomes of a carriage return that does not end a line.
  enum class LoneCR {
    kEscape,  // shown as "\r", so it cannot move back over the line
    kKeep,    // passed on, for a caller that turns it into a line break itself
  };

  explicit ControlFilter(LoneCR cr = LoneCR::kEscape) : cr_(cr) {}

  // The safe part of in, given what earlier calls left open.
  std::string Feed(std::string_view in);
  // Forgets a sequence left open (the next text starts fresh).
  void Reset();
  // Gives what is held back for a following byte outside any sequence (a
  // CR, shown escaped, or the start of a character, as it came), keeping an
  // open sequence open: for text of another source written in between.
  std::string Flush();
  // Ends the text: Flush, then Reset.
  std::string Finish();

 private:
  enum class State { kGround, kEsc, kEscIntermediate, kCSI, kString, kStringEsc };
  void Byte(unsigned char b, std::string& out);
  void C1(unsigned char b);
  // A byte after a held lead byte of a character that may be a bidi
  // control; false when b does not continue it (held_ was written out).
  bool Held(unsigned char b, std::string& out);

  LoneCR cr_;
  State state_ = State::kGround;
  bool pending_c2_ = false;  // a 0xC2 lead byte waits for its follower
  bool pending_cr_ = false;  // a CR waits to see whether LF follows
  std::string held_;         // the first bytes of a character that may be a bidi control
  size_t seq_bytes_ = 0;     // bytes swallowed by the open sequence
};

// The whole text through a fresh ControlFilter.
std::string StripControls(std::string_view text, ControlFilter::LoneCR cr = ControlFilter::LoneCR::kEscape);

// StripControls line by line: a sequence left open ends with its line, so
// it neither hides the lines after it nor takes their line breaks.
std::string StripLines(std::string_view text);

// What a stream is, decided once where its writer is made: whether it is a
// terminal (its text is then filtered) and whether our own colours go to it.
struct StreamKind {
  bool terminal = false;
  bool color = false;
};

// Where a front end writes: every line for the terminal goes through
// one, and is filtered when Filtering() is set. Write errors are ignored: a
// lost write loses that piece of output only. Safe for concurrent use.
class TextWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  TextWriter(Sink sink, StreamKind kind) : sink_(std::move(sink)), filter_(kind.terminal), color_(kind.color) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // What f is: a terminal or not, and colour only on a terminal and only
  // when the user did not say no (no_color_flag: --no-color; or NO_COLOR).
  static StreamKind Classify(std::FILE* f, bool no_color_flag);

  // A writer on a C stream, flushed after every write so answers appear as
  // they stream, of the kind Classify gives. Standard output and error may
  // share a terminal or a pipe: what one writes starts on a line of its own,
  // never glued to a line the other left open (platform::SharedWrite).
  static std::shared_ptr<TextWriter> ForFile(std::FILE* f, bool no_color_flag = false);
  static std::shared_ptr<TextWriter> ForFile(std::FILE* f, StreamKind kind);

  // A self-contained piece, written in one piece (the log shares the error
  // stream, and a record landing inside a line would split it): a line of
  // ours with whatever outside text it names, a tool's result, an error.
  // Filtered line by line (StripLines): nothing one line leaves open
  // carries over to the next line or to later text.
  void Write(std::string_view text);
  // A piece of a stream (answer text, thinking): an escape sequence split
  // across calls is still caught.
  void WriteStream(std::string_view text);
  // One select-graphic-rendition sequence of ours (ESC "[", digits and
  // ";", "m"), passed as it is where the stream takes colour; anything else,
  // and anything at all where it does not, is not written.
  void Style(std::string_view sgr);
  // Ends the line that this writer's text left open. On a C stream it is
  // not ended twice: a line another writer of the same place ended meanwhile
  // (a log record after an answer) is left as it is. REQUIRES: the last
  // text written here did not end its line (a writer without a descriptor
  // cannot tell).
  void EndLine();

  bool Filtering() const { return filter_; }
  bool Colored() const { return color_; }

 private:
  // What the stream still holds back, which belongs before text written now.
  std::string HeldLocked();

  std::mutex mu_;
  Sink sink_;
  const bool filter_;
  const bool color_;
  int fd_ = -1;  // the descriptor of ForFile's stream; -1 for a plain sink
  ControlFilter stream_;
};

}  // namespace pelmo::termout
