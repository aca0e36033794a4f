#include "pkg/terminal/decode.h"

#include "pkg/platform/encoding.h"
#include "pkg/platform/platform.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::terminal {
namespace {

// The length of an incomplete UTF-8 sequence at the end of s (a lead byte
// followed by fewer continuation bytes than it announces), else 0.
size_t IncompleteUTF8Tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if (textutil::IsContinuationByte(c)) continue;
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    return need > back ? back : 0;
  }
  return 0;
}

// True when s (one to three bytes) can begin a GB18030 character that
// needs more bytes: a lead 0x81-0xFE, then a digit 0x30-0x39, then a lead.
bool IsGB18030Start(std::string_view s) {
  auto lead = [](unsigned char c) { return c >= 0x81 && c <= 0xFE; };
  auto digit = [](unsigned char c) { return c >= 0x30 && c <= 0x39; };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  switch (s.size()) {
    case 1:
      return lead(p[0]);
    case 2:
      return lead(p[0]) && digit(p[1]);
    case 3:
      return lead(p[0]) && digit(p[1]) && lead(p[2]);
    default:
      return false;
  }
}

}  // namespace

std::string DecodeOutputBytes(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (platform::IsValidUTF8(bytes)) return std::string(bytes);
  if (size_t cut = IncompleteUTF8Tail(bytes); cut > 0) {
    std::string_view head = bytes.substr(0, bytes.size() - cut);
    if (platform::IsValidUTF8(head)) return std::string(head);
  }
  if (auto text = platform::ToUTF8(bytes, "GB18030"); text && !text->empty()) return *text;
  // A GB18030 character cut at the end: a lead byte alone, or the first two
  // or three bytes of a four-byte character.
  for (size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
    std::string_view cut = bytes.substr(bytes.size() - drop);
    if (!IsGB18030Start(cut)) continue;
    auto text = platform::ToUTF8(bytes.substr(0, bytes.size() - drop), "GB18030");
    if (text && !text->empty()) return *text;
  }
  return textutil::ToValidUTF8(platform::Current().DecodeBytes(bytes), "\uFFFD");
}

}  // namespace pelmo::terminal
