// libFuzzer target for the OpenAI images answer scanner. Whatever it is fed
// it must return; what it accepts must be JSON, what a JSON decoder accepts
// (within the scanner's nesting bound) it must accept too, and the entries
// it finds must be the ones the decoder sees: same count, same "b64_json"
// and "url" texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/llm/media/openai_scan.h"

namespace {

using json = nlohmann::json;
using pelmo::media::internal::ScanImageData;
using pelmo::media::internal::UnescapeJSONString;

// The decoder rejects invalid UTF-8 where the scanner (like the vendors'
// own decoders) does not look, and it takes a NUL byte for the end of its
// input where JSON has none; such inputs are only run, not compared.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The decoder refuses what JSON's grammar allows and other decoders take: a
// number beyond a double's range (a decoder that skips the member never
// converts it) and a "\u" escape of half a surrogate pair (decoded as
// U+FFFD elsewhere).
bool DecoderQuibble(std::string_view body) {
  try {
    (void)json::parse(body);
  } catch (const json::exception& e) {
    const std::string_view what = e.what();
    return what.find("number overflow") != std::string_view::npos ||
           what.find("surrogate") != std::string_view::npos;
  }
  return false;
}

size_t Openings(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '[' || c == '{';
  return n;
}

std::string Member(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto scan = ScanImageData(body);
  if (!ValidUTF8(body) || body.find('\0') != std::string_view::npos) return 0;
  const json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (scan && j.is_discarded()) {
    if (DecoderQuibble(body)) return 0;
    std::abort();  // accepted what is not JSON
  }
  if (!scan && !j.is_discarded() && Openings(body) <= 100) std::abort();  // refused JSON
  if (!scan) return 0;
  const json* entries = nullptr;
  if (j.is_object()) {
    auto it = j.find("data");
    if (it != j.end() && it->is_array()) entries = &*it;
  }
  if (scan->saw_data != (entries != nullptr)) std::abort();
  size_t objects = 0;
  if (entries != nullptr) {
    for (const auto& e : *entries) objects += e.is_object();
  }
  if (scan->entries.size() != objects) std::abort();
  size_t k = 0;
  for (const auto& e : entries != nullptr ? *entries : json::array()) {
    if (!e.is_object()) continue;
    const auto& got = scan->entries[k++];
    if (UnescapeJSONString(got.b64, got.b64_escaped) != Member(e, "b64_json")) std::abort();
    if (UnescapeJSONString(got.url, got.url_escaped) != Member(e, "url")) std::abort();
  }
  return 0;
}
