// libFuzzer target for the masks of configuration text shown to a model.
//
// Any bytes: as the stored file, then (after the first NUL) as what comes
// back, they must give a masked text and an unmasked one (or an error
// value), never a crash, a hang or a read outside the text.
//
// The same bytes also choose a configuration file as pelmo writes one: lines
// of one-line quoted strings under secret-named and other keys, in inline
// tables, in comments, and in argument lists after flags. Shown masked, such
// a file hides every key of eight characters or more, and taking the shown
// text back unchanged gives the stored file byte for byte: a model that
// edits nothing loses no key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/edit.h"
#include "pkg/config/secrets.h"

namespace {

namespace config = pelmo::config;

// Reads the input as a stream of choices; zeros once it runs out.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A value as it would be stored. The alphabet is small so that values end
// alike (masks that need "#2") and contain one another; it has no quote,
// blank, '=', '#' or '*', so a value is never mask-shaped and never reaches
// past its quotes.
std::string Value(Choices& in) {
  static constexpr std::string_view kAlphabet = "abAB01-_.";
  const size_t len = in.Next() % 13;
  std::string v;
  for (size_t i = 0; i < len; ++i) v += kAlphabet[in.Next() % kAlphabet.size()];
  return v;
}

bool IsSecretFlag(std::string_view flag) {
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  return config::IsSecretKeyName(flag);
}

struct Stored {
  std::string text;
  std::vector<std::string> values;   // every string value written
  std::vector<std::string> secrets;  // those standing where a key is expected
};

Stored MakeFile(Choices& in) {
  static constexpr std::string_view kKeys[] = {"api_key", "token", "SERVICE_PASS", "Authorization", "name", "model"};
  static constexpr std::string_view kFlags[] = {"--api-key", "-token", "--verbose", "--password"};
  Stored s;
  auto add = [&](const std::string& v, bool secret) {
    s.values.push_back(v);
    if (secret) s.secrets.push_back(v);
  };
  for (int lines = 0; lines < 24 && !in.done(); ++lines) {
    const uint8_t form = in.Next();
    const std::string_view key = kKeys[in.Next() % std::size(kKeys)];
    const std::string_view flag = kFlags[in.Next() % std::size(kFlags)];
    const std::string v = Value(in);
    switch (form % 6) {
      case 0:
        s.text += std::string(key) + " = " + config::TomlQuote(v) + "\n";
        add(v, config::IsSecretKeyName(key));
        break;
      case 1:
        s.text += "args = [" + config::TomlQuote(flag) + ", " + config::TomlQuote(v) + "]\n";
        add(std::string(flag), false);
        add(v, IsSecretFlag(flag));
        break;
      case 2:
        // A secret flag keeps its "--flag=" in the clear and hides the
        // rest; an empty rest is the flag alone, with nothing to hide.
        s.text += "args = [" + config::TomlQuote(std::string(flag) + "=" + v) + "]\n";
        if (IsSecretFlag(flag) && !v.empty()) {
          add(v, true);
        } else {
          add(std::string(flag) + "=" + v, false);
        }
        break;
      case 3:
        s.text += "env = { " + std::string(key) + " = " + config::TomlQuote(v) + " }\n";
        add(v, config::IsSecretKeyName(key));
        break;
      case 4:
        s.text += "# " + std::string(key) + " = " + config::TomlQuote(v) + "\n";
        add(v, config::IsSecretKeyName(key));
        break;
      default:
        s.text += "[servers." + std::to_string(form % 7) + "]\n";
        break;
    }
  }
  return s;
}

[[noreturn]] void Fail(const char* what, const std::string& stored, const std::string& shown, const std::string& back) {
  std::fprintf(stderr, "%s\n--- stored\n%s--- shown\n%s--- taken back\n%s---\n", what, stored.c_str(), shown.c_str(),
               back.c_str());
  std::abort();
}

void CheckRoundTrip(const uint8_t* data, size_t size) {
  Choices in(data, size);
  const Stored stored = MakeFile(in);
  // A key inside a longer string is hidden there for good (the shown text
  // holds no copy of it to take back), so such files are left out.
  for (const std::string& secret : stored.secrets) {
    if (secret.size() < 8) continue;
    for (const std::string& v : stored.values) {
      if (v != secret && v.find(secret) != std::string::npos) return;
    }
  }
  const config::SecretMasks masks = config::SecretMasks::Of({stored.text});
  const std::string shown = masks.Mask(stored.text);
  for (const std::string& secret : stored.secrets) {
    if (secret.size() >= 8 && shown.find(secret) != std::string::npos) {
      Fail("a key is shown in the clear", stored.text, shown, "");
    }
  }
  auto back = masks.Unmask(shown);
  if (!back) Fail(back.error().Text().c_str(), stored.text, shown, "");
  if (*back != stored.text) Fail("taking the shown text back changed the file", stored.text, shown, *back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view stored = all.substr(0, nul);
  const std::string_view back = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  const config::SecretMasks masks = config::SecretMasks::Of({stored, back});
  const std::string shown = masks.Mask(stored);
  (void)masks.Unmask(shown);
  (void)masks.Unmask(back);
  (void)masks.Mask(back);

  CheckRoundTrip(data, size);
  return 0;
}
