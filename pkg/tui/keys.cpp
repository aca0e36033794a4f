/*
 * Turns raw terminal bytes into key, paste, mouse and focus events, and gives keys their names.
 * Feed appends new bytes to held_ and takes one step after another from its front: DecodeOne sends
 * ESC to the escape decoders and other bytes to DecodeText, while in_paste_ diverts the input to
 * DecodePaste. A step returns the number of bytes it used, or 0 to leave them held for the next
 * Feed. Flush runs the same steps with final set, so that nothing waits. The paste start marker
 * sets in_paste_, and only the end marker clears it.
 */
#include "pkg/tui/keys.h"

#include <array>
#include <charconv>

#include "pkg/textutil/utf8.h"

namespace pelmo::tui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI longer than this without its final byte is garbage, not a sequence
// still arriving.
constexpr size_t kMaxCSI = 64;

KeyMsg Plain(Key k) {
  KeyMsg m;
  m.key = k;
  return m;
}

// Sets the ctrl flag beside the key, because Name takes its "ctrl+" prefix from the flag and not
// from the key.
KeyMsg Ctrl(Key k, std::string text = {}) {
  KeyMsg m;
  m.key = k;
  m.ctrl = true;
  m.text = std::move(text);
  return m;
}

// The key of one C0 control byte (not ESC).
KeyMsg ControlKey(unsigned char b) {
  switch (b) {
    case 0x00: return Ctrl(Key::kCtrlSpace);
    case 0x09: return Plain(Key::kTab);
    case 0x0D: return Plain(Key::kEnter);
    case 0x7F: return Plain(Key::kBackspace);
    case 0x1C: return Ctrl(Key::kCtrlBackslash);
    case 0x1D: return Ctrl(Key::kCtrlRightBracket);
    case 0x1E: return Ctrl(Key::kCtrlCaret);
    case 0x1F: return Ctrl(Key::kCtrlUnderscore);
    // 0x04 gives 'a' + 4 - 1 = 'd', and a line feed, 0x0A, gives 'j'. ESC (0x1B) would give '{'
    // and must not get here: DecodeOne and DecodeEscape take it first.
    default: return Ctrl(Key::kCtrlLetter, std::string(1, static_cast<char>('a' + b - 1)));
  }
}

// xterm's modifier parameter: 1 + (shift 1, alt 2, ctrl 4, meta 8).
void ApplyModifiers(KeyMsg& k, int param) {
  // A missing field parses as 0 and 1 means no modifier, so both change nothing. With 6 the bits
  // are 5: shift and ctrl.
  if (param <= 1) return;
  int bits = param - 1;
  if (bits & 1) k.shift = true;
  if (bits & (2 | 8)) k.alt = true;
  if (bits & 4) k.ctrl = true;
}

// The key of a code point with modifiers (CSI u and modifyOtherKeys).
KeyMsg CodepointKey(int code, int mods) {
  // Starts as kRunes without text. A result still in that state is no key, and both calls in
  // DecodeCSIKey drop it; a control code without a case below ends that way.
  KeyMsg k;
  switch (code) {
    case 13: k.key = Key::kEnter; break;
    case 9: k.key = Key::kTab; break;
    case 27: k.key = Key::kEsc; break;
    case 127:
    case 8: k.key = Key::kBackspace; break;
    case 32: k.key = Key::kSpace; k.text = " "; break;
    case 57442:  // kitty's LEFT_CONTROL and RIGHT_CONTROL
    case 57448:
      k.key = Key::kCtrlKey;
      k.ctrl = true;
      // Returns before ApplyModifiers, so the modifiers sent with the key are ignored: 57442;5 is
      // named just "ctrl".
      return k;
    default:
      // Kitty's other functional keys live in this private-use block: they
      // are not text.
      if (code >= 57344 && code <= 63743) return k;  // no text: dropped by the caller
      if (code > 32 && code <= 0x10FFFF) {
        textutil::AppendRune(k.text, static_cast<char32_t>(code));
        // With 99;5 the code is 'c' and 5 - 1 has the ctrl bit, so the key is kCtrlLetter with
        // text "c", the same as for the byte 0x03.
        if ((code >= 'a' && code <= 'z') && mods > 1 && ((mods - 1) & 4)) {
          k.key = Key::kCtrlLetter;
        }
      }
  }
  ApplyModifiers(k, mods);
  // Ctrl with a capital, such as 65;5, is folded to kCtrlLetter with "a", since the text of that
  // key is kept within a to z. This has to follow ApplyModifiers, which sets k.ctrl.
  if (k.key == Key::kRunes && k.ctrl && k.text.size() == 1 && k.text[0] >= 'A' && k.text[0] <= 'Z') {
    k.key = Key::kCtrlLetter;
    k.text[0] = static_cast<char>(k.text[0] - 'A' + 'a');
  }
  return k;
}

// Splits p at semicolons into at most four numbers and ignores later fields: "1;5" gives 1 and 5
// with count 2. A field that is empty, not a number or too big for an int becomes 0, as from_chars
// then leaves n alone.
std::array<int, 4> ParseParams(std::string_view p, int& count) {
  std::array<int, 4> v{0, 0, 0, 0};
  count = 0;
  size_t i = 0;
  // The test is <= so that an empty p still counts as one field, and the empty field after a
  // trailing ';' is read: "1;" gives 1 and 0.
  while (i <= p.size() && count < 4) {
    size_t j = p.find(';', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view field = p.substr(i, j - i);
    // Sub-parameters (kitty's "code:shifted") keep only their first value.
    field = field.substr(0, field.find(':'));
    int n = 0;
    std::from_chars(field.data(), field.data() + field.size(), n);
    v[count++] = n;
    i = j + 1;
    if (j == p.size()) break;
  }
  return v;
}

// Maps the number of a "~" sequence to a function key. The numbers skip 16 and 22, which count as
// unknown.
bool FKey(int n, Key& k) {
  switch (n) {
    case 11: k = Key::kF1; return true;
    case 12: k = Key::kF2; return true;
    case 13: k = Key::kF3; return true;
    case 14: k = Key::kF4; return true;
    case 15: k = Key::kF5; return true;
    case 17: k = Key::kF6; return true;
    case 18: k = Key::kF7; return true;
    case 19: k = Key::kF8; return true;
    case 20: k = Key::kF9; return true;
    case 21: k = Key::kF10; return true;
    case 23: k = Key::kF11; return true;
    case 24: k = Key::kF12; return true;
    default: return false;
  }
}

// Maps the final letter that CSI and SS3 keys share. On false k is not written, and both callers
// pass an uninitialised variable, so the result must be checked before k is read.
bool LetterKey(char c, Key& k) {
  switch (c) {
    case 'A': k = Key::kUp; return true;
    case 'B': k = Key::kDown; return true;
    case 'C': k = Key::kRight; return true;
    case 'D': k = Key::kLeft; return true;
    case 'H': k = Key::kHome; return true;
    case 'F': k = Key::kEnd; return true;
    case 'P': k = Key::kF1; return true;
    case 'Q': k = Key::kF2; return true;
    case 'R': k = Key::kF3; return true;
    case 'S': k = Key::kF4; return true;
    default: return false;
  }
}

// An SGR mouse report "<b;x;y" with final M (press) or m (release).
bool DecodeMouse(std::string_view params, char final, MouseMsg& m) {
  int n = 0;
  // Skips the '<', which both callers make sure is there.
  auto v = ParseParams(params.substr(1), n);
  if (n != 3) return false;
  int b = v[0];
  // Reports count cells from 1 and MouseMsg from 0: "<64;10;5" is cell 9,4.
  m.x = v[1] - 1;
  m.y = v[2] - 1;
  m.shift = b & 4;
  m.alt = b & 8;
  m.ctrl = b & 16;
  bool motion = b & 32;
  // Bit 64 marks the wheel and the low two bits pick its direction: 64 is up, 65 is down. This
  // comes before the buttons, where 64 & 3 would read as the left one.
  if (b & 64) {
    static constexpr MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown, MouseButton::kWheelLeft,
                                             MouseButton::kWheelRight};
    m.button = kWheel[b & 3];
    m.action = MouseAction::kPress;
    return true;
  }
  static constexpr MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle, MouseButton::kRight,
                                             MouseButton::kNone};
  m.button = kButtons[b & 3];
  // The motion bit wins over the final byte, so a drag is neither a press nor a release.
  m.action = motion ? MouseAction::kMotion : (final == 'm' ? MouseAction::kRelease : MouseAction::kPress);
  return true;
}

// The key of a complete CSI sequence that is no paste marker, mouse report
// or focus change: letter keys, Shift+Tab, CSI-u, modifyOtherKeys and the
// "~" keys, each with xterm modifiers. Unknown forms give nothing.
void DecodeCSIKey(char fin, std::string_view params, std::vector<InputEvent>& out) {
  int n = 0;
  auto v = ParseParams(params, n);
  Key key;
  if (LetterKey(fin, key)) {
    KeyMsg k = Plain(key);
    // The modifier is the second field: "1;5C" is Ctrl+Right, while a bare "C" has one empty field
    // and no modifier.
    if (n >= 2) ApplyModifiers(k, v[1]);
    out.emplace_back(k);
    return;
  }
  if (fin == 'Z') {
    KeyMsg k = Plain(Key::kTab);
    k.shift = true;
    out.emplace_back(k);
    return;
  }
  if (fin == 'u' && n >= 1) {
    KeyMsg k = CodepointKey(v[0], n >= 2 ? v[1] : 1);
    if (k.key != Key::kRunes || !k.text.empty()) out.emplace_back(std::move(k));
    return;
  }
  if (fin != '~' || n < 1) return;
  if (v[0] == 27 && n >= 3) {  // modifyOtherKeys: 27;mods;code~
    KeyMsg k = CodepointKey(v[2], v[1]);
    if (k.key != Key::kRunes || !k.text.empty()) out.emplace_back(std::move(k));
    return;
  }
  KeyMsg k;
  switch (v[0]) {
    case 1:
    case 7: k.key = Key::kHome; break;
    case 4:
    case 8: k.key = Key::kEnd; break;
    case 2: k.key = Key::kInsert; break;
    case 3: k.key = Key::kDelete; break;
    case 5: k.key = Key::kPgUp; break;
    case 6: k.key = Key::kPgDown; break;
    default:
      if (!FKey(v[0], k.key)) return;
  }
  if (n >= 2) ApplyModifiers(k, v[1]);
  out.emplace_back(k);
}

// X10 mouse report: ESC [ M and three bytes. REQUIRES: s starts "\x1b[M".
size_t DecodeX10Mouse(std::string_view s, bool final, std::vector<InputEvent>& out) {
  // The report has a fixed length and no final byte to look for. A short one waits, or is dropped
  // whole when final is set.
  if (s.size() < 6) return final ? s.size() : 0;
  // The three values are rewritten as SGR text so that DecodeMouse serves both forms. The bytes
  // '#' and '$', 35 and 36, become 3 and 4 in that text, and DecodeMouse turns them into cell 2,3.
  int cb = static_cast<unsigned char>(s[3]) - 32;
  MouseMsg m;
  m.x = static_cast<unsigned char>(s[4]) - 33;
  m.y = static_cast<unsigned char>(s[5]) - 33;
  std::string p = "<" + std::to_string(cb) + ";" + std::to_string(m.x + 1) + ";" + std::to_string(m.y + 1);
  // This form has no 'm' for a release: low bits of 3 stand for it and do not say which button, so
  // the event carries kNone.
  if (DecodeMouse(p, (cb & 3) == 3 ? 'm' : 'M', m)) out.emplace_back(m);
  return 6;
}

// ESC O and a letter. REQUIRES: s starts "\x1bO".
size_t DecodeSS3(std::string_view s, bool final, std::vector<InputEvent>& out) {
  if (s.size() < 3) {
    if (!final) return 0;
    KeyMsg k;
    k.text = "O";
    k.alt = true;
    out.emplace_back(k);
    return 2;
  }
  Key key;
  if (LetterKey(s[2], key)) out.emplace_back(Plain(key));
  // An unknown letter is used up too, or it would be typed as text.
  return 3;
}

// A byte that starts no escape: a control key, a space, ASCII text or one
// UTF-8 character.
size_t DecodeText(std::string_view s, bool final, std::vector<InputEvent>& out) {
  unsigned char b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7F) {
    out.emplace_back(ControlKey(b));
    return 1;
  }
  if (b == 0x20) {
    KeyMsg k = Plain(Key::kSpace);
    k.text = " ";
    out.emplace_back(k);
    return 1;
  }
  if (b < 0x80) {
    KeyMsg k;
    k.text = std::string(1, static_cast<char>(b));
    out.emplace_back(k);
    return 1;
  }
  auto d = textutil::DecodeRune(s);
  if (d.rune == textutil::kRuneError && d.width == 1) {
    // A truncated character waits for its remaining bytes; an invalid byte
    // is dropped.
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // With E4 B8 held, the lead byte asks for 3 bytes and 2 are here, so the step waits. E4 before
    // an 'a' cannot be completed and is dropped alone, leaving the 'a' to the next step. A stray
    // continuation byte needs 1 and never waits.
    if (!final && need > s.size()) {
      bool prefix_ok = true;
      for (size_t j = 1; j < s.size(); ++j) prefix_ok = prefix_ok && textutil::IsContinuationByte(s[j]);
      if (prefix_ok) return 0;
    }
    return 1;
  }
  KeyMsg k;
  k.text = std::string(s.substr(0, d.width));
  out.emplace_back(k);
  return d.width;
}

}  // namespace

std::string KeyMsg::Name() const {
  if (key == Key::kRunes && !alt && !ctrl && !shift && !text.empty() && text != " ") return text;
  std::string base;
  switch (key) {
    case Key::kRunes: base = text; break;
    case Key::kEnter: base = "enter"; break;
    case Key::kTab: base = "tab"; break;
    case Key::kBackspace: base = "backspace"; break;
    case Key::kEsc: base = "esc"; break;
    case Key::kSpace: base = "space"; break;
    case Key::kUp: base = "up"; break;
    case Key::kDown: base = "down"; break;
    case Key::kLeft: base = "left"; break;
    case Key::kRight: base = "right"; break;
    case Key::kHome: base = "home"; break;
    case Key::kEnd: base = "end"; break;
    case Key::kPgUp: base = "pgup"; break;
    case Key::kPgDown: base = "pgdown"; break;
    case Key::kInsert: base = "insert"; break;
    case Key::kDelete: base = "delete"; break;
    case Key::kCtrlLetter: base = text; break;
    case Key::kCtrlSpace: base = "space"; break;
    case Key::kCtrlBackslash: base = "\\"; break;
    case Key::kCtrlRightBracket: base = "]"; break;
    case Key::kCtrlCaret: base = "^"; break;
    case Key::kCtrlUnderscore: base = "_"; break;
    // Returned at once, as the ctrl flag is set too and would make it "ctrl+ctrl".
    case Key::kCtrlKey: return "ctrl";
    default:
      // Relies on kF1 to kF12 standing in a row in Key: kF5 is 4 past kF1, which gives "f5". A new
      // key without a case above would land here as well.
      base = "f" + std::to_string(static_cast<int>(key) - static_cast<int>(Key::kF1) + 1);
  }
  std::string name;
  if (ctrl) name += "ctrl+";
  if (alt) name += "alt+";
  if (shift) name += "shift+";
  return name + base;
}

// Inside a paste the held bytes are a possible piece of the end marker, which Flush leaves alone,
// so a timed wait would achieve nothing.
bool InputDecoder::Pending() const { return !in_paste_ && !held_.empty(); }

void InputDecoder::Feed(std::string_view bytes, std::vector<InputEvent>& out) {
  held_.append(bytes);
  size_t pos = 0;
  while (pos < held_.size()) {
    // The views point into held_, so it must not change while the loop runs; the used bytes are
    // erased together afterwards.
    std::string_view rest(held_.data() + pos, held_.size() - pos);
    // in_paste_ is read anew for each step, since the step before may have used a start or end
    // marker.
    size_t n = in_paste_ ? DecodePaste(rest, out) : DecodeOne(rest, false, out);
    if (n == 0) break;
    pos += n;
  }
  held_.erase(0, pos);
}

void InputDecoder::Flush(std::vector<InputEvent>& out) {
  if (in_paste_) return;
  size_t pos = 0;
  while (pos < held_.size()) {
    std::string_view rest(held_.data() + pos, held_.size() - pos);
    size_t n = DecodeOne(rest, true, out);
    // Taking 0 as the whole rest makes sure that this loop ends.
    pos += n == 0 ? rest.size() : n;
  }
  held_.clear();
}

size_t InputDecoder::DecodePaste(std::string_view s, std::vector<InputEvent>& out) {
  size_t end = s.find(kPasteEnd);
  size_t take = end;
  if (end == std::string_view::npos) {
    // Keep back what could be the start of a split end marker.
    size_t keep = 0;
    // At most five bytes can be an unfinished six-byte marker. For "abc" and an ESC only the ESC
    // matches, so keep is 1 and "abc" is taken.
    for (size_t k = std::min(s.size(), kPasteEnd.size() - 1); k > 0; --k) {
      if (s.substr(s.size() - k) == kPasteEnd.substr(0, k)) {
        keep = k;
        break;
      }
    }
    take = s.size() - keep;
    if (take == 0) return 0;
  }
  std::string_view chunk = s.substr(0, take);
  size_t room = kMaxPasteBytes - paste_.text.size();
  // Bytes over the limit are not stored but still count as used, so held_ does not pile up and the
  // end marker is still found.
  if (chunk.size() > room) {
    paste_.truncated = true;
    chunk = chunk.substr(0, textutil::SafeCutPoint(chunk, room));
  }
  paste_.text.append(chunk);
  if (end == std::string_view::npos) return take;
  out.emplace_back(std::move(paste_));
  // Moving from paste_ leaves its truncated flag as it was, so it is reset for the next paste.
  paste_ = PasteMsg{};
  in_paste_ = false;
  return end + kPasteEnd.size();
}

size_t InputDecoder::DecodeOne(std::string_view s, bool final, std::vector<InputEvent>& out) {
  if (static_cast<unsigned char>(s[0]) == 0x1B) return DecodeEscape(s, final, out);
  return DecodeText(s, final, out);
}

size_t InputDecoder::DecodeEscape(std::string_view s, bool final, std::vector<InputEvent>& out) {
  if (s.size() == 1) {
    if (!final) return 0;
    out.emplace_back(Plain(Key::kEsc));
    return 1;
  }
  const unsigned char kind = static_cast<unsigned char>(s[1]);
  if (kind == '[') return DecodeCSI(s, final, out);
  if (kind == 'O') return DecodeSS3(s, final, out);
  // Only the first ESC is used. The second may open a sequence of its own: ESC ESC [ A gives Esc
  // and then Up.
  if (kind == 0x1B) {
    out.emplace_back(Plain(Key::kEsc));
    return 1;
  }
  return DecodeAltKey(s, final, out);
}

size_t InputDecoder::DecodeCSI(std::string_view s, bool final, std::vector<InputEvent>& out) {
  // 'M' is itself a final byte, so the scan below would stop there and leave the three data bytes
  // to be read as typed text.
  if (s.size() >= 3 && s[2] == 'M') return DecodeX10Mouse(s, final, out);
  size_t i = 2;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) break;
    // The final byte is tested first, so up to 62 bytes may stand between the introducer and its
    // final byte.
    if (c < 0x20 || c > 0x7E || i >= kMaxCSI) {
      // Not a sequence: drop the introducer, decode the rest as typed.
      return 2;
    }
    ++i;
  }
  if (i >= s.size()) {
    if (!final) return 0;
    // An Alt+[ typed on its own.
    KeyMsg k;
    k.text = "[";
    k.alt = true;
    out.emplace_back(k);
    return 2;
  }
  const char fin = s[i];
  std::string_view params = s.substr(2, i - 2);
  const size_t len = i + 1;
  if (fin == '~' && params == "200") {
    in_paste_ = true;
    paste_ = PasteMsg{};
    return len;
  }
  if (fin == '~' && params == "201") return len;  // a stray end marker
  // This has to come before the check for private sequences, which would drop anything that starts
  // with '<'.
  if ((fin == 'M' || fin == 'm') && !params.empty() && params[0] == '<') {
    MouseMsg m;
    if (DecodeMouse(params, fin, m)) out.emplace_back(m);
    return len;
  }
  if (params.empty() && (fin == 'I' || fin == 'O')) {
    out.emplace_back(FocusMsg{fin == 'I'});
    return len;
  }
  if (!params.empty() && (params[0] < '0' || params[0] > '9') && params[0] != ';') return len;  // private: ignore
  DecodeCSIKey(fin, params, out);  // an unknown one is dropped whole
  return len;
}

size_t InputDecoder::DecodeAltKey(std::string_view s, bool final, std::vector<InputEvent>& out) {
  // Alt: ESC before a key.
  std::vector<InputEvent> inner;
  // DecodeEscape has already taken ESC ESC, so the byte here is never ESC and the call ends in
  // DecodeText. A 0 keeps the ESC held along with an incomplete character.
  size_t n = DecodeOne(s.substr(1), final, inner);
  if (n == 0) return 0;
  for (auto& ev : inner) {
    if (auto* k = std::get_if<KeyMsg>(&ev)) {
      k->alt = true;
      out.emplace_back(*k);
    }
  }
  // The ESC is counted even when inner is empty, so Alt before an invalid byte drops both.
  return n + 1;
}

}  // namespace pelmo::tui
