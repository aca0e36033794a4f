#include "pkg/textutil/base64.h"

#include <array>
#include <cstdint>

namespace pelmo::textutil {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet; -1 outside it.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

errs::Error Illegal(size_t at) { return errs::Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  // Written in place: a picture going into a request body is encoded
  // straight into it, never held a second time as its own text.
  const size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *o++ = '=';
  }
}

errs::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;  // the sextets of the current quantum
  int have = 0;      // how many of them
  int pads = 0;      // '=' seen so far
  size_t pad_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three sextets, nothing else.
      if (have < 2 || have + pads >= 4) return errs::Fail(Illegal(i));
      if (pads == 0) pad_start = i;
      ++pads;
      continue;
    }
    if (pads > 0) return errs::Fail(Illegal(i));  // data after padding
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) return errs::Fail(Illegal(i));
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      out += char(acc >> 16);
      out += char((acc >> 8) & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  if (have + pads != 4) return errs::Fail(Illegal(text.size()));
  // Bits below the last whole byte must be zero, or two texts would decode
  // to the same bytes.
  if (have == 2) {
    if ((acc & 0xf) != 0) return errs::Fail(Illegal(pad_start - 1));
    out += char(acc >> 4);
  } else {
    if ((acc & 0x3) != 0) return errs::Fail(Illegal(pad_start - 1));
    out += char(acc >> 10);
    out += char((acc >> 2) & 0xff);
  }
  return out;
}

}  // namespace pelmo::textutil
