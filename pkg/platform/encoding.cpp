/*
 * Turns command output into UTF-8. DecodeOutput asks IsValidUTF8 first and hands only failing
 * bytes to ToUTF8; the order matters because many UTF-8 strings also decode as GB18030, into wrong
 * characters. No state is kept between calls.
 */
#include "pkg/platform/encoding.h"

#include <iconv.h>

#include <cerrno>

namespace pelmo::platform {

bool IsValidUTF8(std::string_view s) {
  size_t i = 0, n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    // The lead byte gives the length and the top bits of the code point, and each continuation
    // byte adds six more. For C3 A9, 0x03 shifted by six plus 0x29 is 0xE9.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a cut sequence never reads past the end.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> ToUTF8(std::string_view bytes, const char* encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t produced = 0;
  bool ok = true;
  while (in_left > 0) {
    // Recomputed on each pass because resize may move the buffer. iconv has advanced in and
    // in_left, so after E2BIG the conversion resumes where it stopped.
    char* dst = out.data() + produced;
    size_t dst_left = out.size() - produced;
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Updated before the error check: a call that ends in E2BIG may already have written output
    // that must be kept.
    produced = out.size() - dst_left;
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;  // EILSEQ or EINVAL (truncated sequence)
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string DecodeOutput(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (IsValidUTF8(bytes)) return std::string(bytes);
  auto decoded = ToUTF8(bytes, "GB18030");
  if (!decoded || decoded->empty()) return std::string(bytes);
  return *decoded;
}

}  // namespace pelmo::platform
