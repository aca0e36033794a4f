// Input of the terminal UI: the messages a key press, a bracketed paste, a
// mouse report or a window size change becomes, and the decoder that turns
// the raw bytes of a terminal in raw mode into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmo::tui {

// Keys that are not text. kRunes carries its text in KeyMsg::text.
enum class Key : uint8_t {
  kRunes,
  kEnter,
  kTab,
  kBackspace,
  kEsc,
  kSpace,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDown,
  kInsert,
  kDelete,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kCtrlLetter,  // Ctrl plus the letter in KeyMsg::text ("a".."z")
  kCtrlSpace,   // Ctrl+Space or Ctrl+@ (NUL)
  kCtrlBackslash, kCtrlRightBracket, kCtrlCaret, kCtrlUnderscore,
  kCtrlKey,     // the left or right Ctrl key alone (kitty keyboard reports)
};

// One key press. A Ctrl+letter is Key::kCtrlLetter with ctrl set and the
// letter in text; Tab, Enter, Backspace and Esc are their own keys, not
// Ctrl+I, Ctrl+M, Ctrl+H or Ctrl+[. Ctrl+J (a line feed byte) is reported as
// Ctrl+J, apart from Enter (a carriage return byte).
struct KeyMsg {
  Key key = Key::kRunes;
  std::string text;  // the typed text for kRunes (one or more characters)
  bool alt = false;
  bool ctrl = false;
  bool shift = false;

  // The key's name: the typed text when it is neither empty nor a single
  // blank and no modifier is held, else the keystroke name: "ctrl+d",
  // "alt+enter", "shift+enter", "shift+tab", "ctrl+up", "pgup", "pgdown",
  // "esc", "tab", "enter", "backspace", "delete", "home", "end", "up",
  // "down", "left", "right", "space", "ctrl+space", "f1".."f12",
  // "alt+x" for Alt with text x. Modifiers are written ctrl+alt+shift+.
  std::string Name() const;

  // A press of Ctrl alone: the left or right Ctrl key (only terminals that
  // report bare modifiers send it) or Ctrl+Space, which carries no text.
  bool IsCtrlModifierPress() const { return key == Key::kCtrlKey || key == Key::kCtrlSpace; }
};

// A bracketed paste: the text between the start and end markers, bytes
// unchanged (terminals send line breaks as carriage returns). Held to
// InputDecoder::kMaxPasteBytes; truncated is set when more came.
struct PasteMsg {
  std::string text;
  bool truncated = false;
};

enum class MouseButton : uint8_t { kNone, kLeft, kMiddle, kRight, kWheelUp, kWheelDown, kWheelLeft, kWheelRight };
enum class MouseAction : uint8_t { kPress, kRelease, kMotion };

// An SGR mouse report (only sent while mouse reporting is on). x and y are
// zero-based cells.
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool IsWheel() const { return button >= MouseButton::kWheelUp; }
};

// The terminal's size in cells, sent at start and on every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// The terminal window got or lost the focus (only while focus reporting is
// on).
struct FocusMsg {
  bool focused = true;
};

// The input reached its end (a redirected file or pipe that ended, a
// terminal that hung up), after every key it held. Sent once; the program
// goes on (a model may still be working) and ends only when asked.
struct InputEndMsg {};

using InputEvent = std::variant<KeyMsg, PasteMsg, MouseMsg, FocusMsg>;

// Decodes terminal input: UTF-8 text, C0 control keys, Alt as an ESC prefix,
// CSI and SS3 keys with xterm modifier parameters (arrows, Home/End,
// PgUp/PgDn, Insert/Delete, F1-F12), the CSI-u and modifyOtherKeys forms of
// Enter, Tab and Backspace with modifiers, bracketed paste and SGR mouse
// reports. Input may be split anywhere across Feed calls. A lone ESC (or an
// incomplete sequence) is held until more bytes come or Flush is called: the
// reader calls Flush when no byte followed within a short time (the Esc key
// and Alt+[ cannot be told apart otherwise). Unknown sequences are dropped
// whole. Not safe for concurrent use.
class InputDecoder {
 public:
  static constexpr size_t kMaxPasteBytes = size_t{32} << 20;

  // Appends the events of these bytes to out.
  void Feed(std::string_view bytes, std::vector<InputEvent>& out);
  // Gives what is held as keys of its own (a lone ESC becomes Esc; a held
  // incomplete character is dropped). Inside a paste nothing is flushed: a
  // paste ends only with its end marker.
  void Flush(std::vector<InputEvent>& out);
  // True when bytes are held that a later byte could complete: the reader
  // then waits a short time and calls Flush.
  bool Pending() const;

 private:
  // Each step gives the bytes it used from the start of s (0: wait for more;
  // with final set nothing is waited for).
  size_t DecodeOne(std::string_view s, bool final, std::vector<InputEvent>& out);
  // s starts with ESC: a lone Esc, CSI, SS3, ESC ESC or an Alt-prefixed key.
  size_t DecodeEscape(std::string_view s, bool final, std::vector<InputEvent>& out);
  // s starts with ESC [: keys, mouse, focus and the paste start marker.
  size_t DecodeCSI(std::string_view s, bool final, std::vector<InputEvent>& out);
  size_t DecodeAltKey(std::string_view s, bool final, std::vector<InputEvent>& out);
  size_t DecodePaste(std::string_view s, std::vector<InputEvent>& out);

  std::string held_;
  bool in_paste_ = false;
  PasteMsg paste_;
};

}  // namespace pelmo::tui
