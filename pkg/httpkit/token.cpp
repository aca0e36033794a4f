/*
 * Makes random tokens as text, compares a presented token with the expected one, and builds and
 * parses bearer header values. Both generators draw bytes from one helper, encode them, and wipe
 * the byte buffer before returning the text.
 */
#include "pkg/httpkit/token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstdint>
#include <vector>

namespace pelmo::httpkit {

namespace {

constexpr std::string_view kBearer = "Bearer ";

errs::Result<std::vector<unsigned char>> RandomBytes(std::size_t n) {
  // No exit-time clean-up of OpenSSL's locks: other threads may still use them.
  static const bool crypto_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)crypto_ready;
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    return errs::Fail("random token: generator failed");
  }
  return bytes;
}

void Cleanse(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

errs::Result<std::string> NewHexToken(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return errs::Fail(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : *bytes) {
    // High half first, so byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  Cleanse(*bytes);
  return out;
}

errs::Result<std::string> NewURLToken(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return errs::Fail(bytes.error());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  // Holds bits not yet written in its low end. At most 4 are left over before a byte is added, so
  // older bits shifted out at the top are already used.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : *bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Left-over bits are padded with zeros on the right: 16 bytes are 128 bits, 21 characters take
  // 126, and the last 2 bits make the 22nd.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  Cleanse(*bytes);
  return out;
}

bool TokenEqual(std::string_view expected, std::string_view got) {
  // Hashing gives both sides the same size, so CRYPTO_memcmp can compare inputs of different
  // lengths.
  unsigned char want[SHA256_DIGEST_LENGTH];
  unsigned char have[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), want);
  SHA256(reinterpret_cast<const unsigned char*>(got.data()), got.size(), have);
  const bool same = CRYPTO_memcmp(want, have, sizeof want) == 0;
  // Two empty inputs have equal digests, so the empty case needs its own test.
  return same && !expected.empty();
}

std::string BearerValue(std::string_view token) { return std::string(kBearer) + std::string(token); }

std::string_view TokenFromBearer(std::string_view value) {
  // The size test comes first because a view need not end in NUL; it keeps strncasecmp within the
  // value.
  if (value.size() <= kBearer.size() || strncasecmp(value.data(), kBearer.data(), kBearer.size()) != 0) return {};
  value.remove_prefix(kBearer.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The result points into the caller's characters and is valid only as long as they are.
  return value;
}

}  // namespace pelmo::httpkit
