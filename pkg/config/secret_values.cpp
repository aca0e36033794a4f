#include "pkg/config/secret_values.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "pkg/config/config.h"
#include "pkg/config/secrets.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::config {

// Every value is at least kMinSecretValueBytes long, so each one begins
// with a full 8-byte prefix. The text is walked once: at each byte its next
// eight bytes are hashed into a bit set of all the values' prefixes, and
// only a hit (rare in ordinary text) looks the prefix up and compares the
// values that start with it.
static_assert(kMinSecretValueBytes >= sizeof(uint64_t));

struct SecretValues::Table {
  struct Entry {
    std::string value;
    std::string mask;
  };
  std::vector<Entry> entries;
  // (prefix, entry index), by prefix and then longest value first, so the
  // longer of two values that start alike wins.
  std::vector<std::pair<uint64_t, uint32_t>> by_prefix;
  static constexpr size_t kBits = 1 << 16;
  std::array<uint64_t, kBits / 64> seen{};

  static uint64_t Prefix(const char* at) {
    uint64_t p;
    std::memcpy(&p, at, sizeof p);
    return p;
  }
  static uint32_t Bit(uint64_t prefix) {
    return static_cast<uint32_t>((prefix * 0x9E3779B97F4A7C15ull) >> 48);
  }
  bool MaySee(uint64_t prefix) const {
    const uint32_t b = Bit(prefix);
    return (seen[b >> 6] >> (b & 63)) & 1;
  }

  explicit Table(std::vector<Entry> all) : entries(std::move(all)) {
    by_prefix.reserve(entries.size());
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const uint64_t p = Prefix(entries[i].value.data());
      by_prefix.emplace_back(p, i);
      const uint32_t b = Bit(p);
      seen[b >> 6] |= uint64_t{1} << (b & 63);
    }
    std::sort(by_prefix.begin(), by_prefix.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return entries[a.second].value.size() > entries[b.second].value.size();
    });
  }

  // Calls fn(begin, end, mask) for each stretch of text that holds values,
  // in order: at each place the longest value; values that overlap there
  // make one stretch, shown by its last four characters. One pass.
  template <typename Fn>
  void Scan(std::string_view text, Fn&& fn) const {
    if (entries.empty() || text.size() < kMinSecretValueBytes) return;
    const size_t last = text.size() - kMinSecretValueBytes;
    for (size_t i = 0; i <= last;) {
      const Entry* e = At(text, i);
      if (e == nullptr) {
        ++i;
        continue;
      }
      // Values that overlap here are masked as one stretch, shown by its
      // last four characters: masking only the first would show the rest
      // of the next, and its mask's tail would join what follows into that
      // value.
      size_t end = i + e->value.size();
      for (size_t j = i + 1; j < end && j <= last; ++j) {
        if (const Entry* f = At(text, j); f != nullptr && j + f->value.size() > end) {
          end = j + f->value.size();
          e = f;
        }
      }
      fn(i, end, e->mask);
      i = end;
    }
  }

  // The entry whose value starts text at i, or nullptr.
  const Entry* At(std::string_view text, size_t i) const {
    const uint64_t p = Prefix(text.data() + i);
    if (!MaySee(p)) return nullptr;
    auto it = std::lower_bound(by_prefix.begin(), by_prefix.end(), p,
                               [](const auto& e, uint64_t want) { return e.first < want; });
    for (; it != by_prefix.end() && it->first == p; ++it) {
      const Entry& e = entries[it->second];
      if (e.value.size() <= text.size() - i && text.compare(i, e.value.size(), e.value) == 0) return &e;
    }
    return nullptr;
  }
};

SecretValues::SecretValues() : table_(std::make_shared<Table>(std::vector<Table::Entry>{})) {}
SecretValues::~SecretValues() = default;

void SecretValues::Add(std::string_view value) { Add(std::vector<std::string>{std::string(value)}); }

void SecretValues::Add(const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Table::Entry> entries = table_->entries;
  const size_t before = entries.size();
  for (const std::string& raw : values) {
    const std::string_view v = textutil::TrimSpace(raw);
    if (v.size() < kMinSecretValueBytes) continue;
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.value == v; });
    if (known) continue;
    entries.push_back(Table::Entry{std::string(v), MaskWholeSecret(v)});
  }
  if (entries.size() == before) return;
  table_ = std::make_shared<const Table>(std::move(entries));
}

std::shared_ptr<const SecretValues::Table> SecretValues::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_;
}

size_t SecretValues::size() const { return Snapshot()->entries.size(); }

std::vector<std::string> SecretValues::Masks() const {
  const std::shared_ptr<const Table> t = Snapshot();
  std::vector<std::string> out;
  out.reserve(t->entries.size());
  for (const Table::Entry& e : t->entries) out.push_back(e.mask);
  return out;
}

std::optional<std::string> SecretValues::Masked(std::string_view text) const {
  const std::shared_ptr<const Table> t = Snapshot();
  std::optional<std::string> out;
  size_t copied = 0;  // text before this is in out already
  t->Scan(text, [&](size_t begin, size_t end, const std::string& mask) {
    if (!out) {
      out.emplace();
      out->reserve(text.size());
    }
    out->append(text.substr(copied, begin - copied));
    out->append(mask);
    copied = end;
  });
  if (out) out->append(text.substr(copied));
  return out;
}

bool SecretValues::MaskKeepingLength(std::string& text) const {
  const std::shared_ptr<const Table> t = Snapshot();
  bool masked = false;
  t->Scan(std::string_view(text), [&](size_t begin, size_t end, const std::string& mask) {
    // A mask is never longer than its value: "****" and at most the last
    // four of eight or more characters.
    const size_t len = end - begin;
    const size_t keep = std::min(mask.size(), len);
    std::fill_n(text.begin() + static_cast<ptrdiff_t>(begin), len - keep, '*');
    std::copy_n(mask.end() - static_cast<ptrdiff_t>(keep), keep, text.begin() + static_cast<ptrdiff_t>(begin + len - keep));
    masked = true;
  });
  return masked;
}

std::vector<SecretValues::Stretch> SecretValues::Stretches(std::string_view text) const {
  std::vector<Stretch> out;
  Snapshot()->Scan(text, [&](size_t begin, size_t end, const std::string& mask) {
    out.push_back(Stretch{begin, end, mask});
  });
  return out;
}

size_t SecretValues::longest() const {
  const std::shared_ptr<const Table> t = Snapshot();
  size_t n = 0;
  for (const auto& e : t->entries) n = std::max(n, e.value.size());
  return n;
}

std::string SecretValues::Mask(std::string_view text) const {
  if (auto masked = Masked(text)) return std::move(*masked);
  return std::string(text);
}

namespace {

// An Authorization-style value ("Bearer <token>", "Basic <credential>"):
// the credential is the secret, and it travels without its scheme too.
void AddCredentialOf(std::string_view value, std::vector<std::string>& out) {
  value = textutil::TrimSpace(value);
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view credential = textutil::TrimSpace(value.substr(space + 1));
  if (!credential.empty() && credential.find(' ') == std::string_view::npos) out.emplace_back(credential);
}

void AddSecretNamed(const std::map<std::string, std::string>& table, std::vector<std::string>& out) {
  for (const auto& [name, value] : table) {
    if (value.empty() || !IsSecretKeyName(name)) continue;
    out.push_back(value);
    AddCredentialOf(value, out);
  }
}

// A command line's secrets: the value after a secret-named flag
// ("--api-key", "sk-...") and the value part of "--api-key=sk-...".
void AddFlagged(const std::vector<std::string>& args, std::vector<std::string>& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with('-')) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      if (IsSecretKeyName(a.substr(0, eq))) out.emplace_back(a.substr(eq + 1));
    } else if (!a.empty() && IsSecretKeyName(a) && i + 1 < args.size()) {
      out.push_back(args[i + 1]);
    }
  }
}

}  // namespace

std::vector<std::string> SecretValuesOf(const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& p : cfg.providers) out.push_back(p.api_key);
  out.push_back(cfg.embedding.api_key);
  out.push_back(cfg.image_gen.api_key);
  out.push_back(cfg.tts.api_key);
  out.push_back(cfg.leader.workloom_token);
  out.push_back(cfg.serve.token);
  out.insert(out.end(), cfg.replaced_keys.begin(), cfg.replaced_keys.end());
  for (const auto& m : cfg.mcp_servers) {
    AddSecretNamed(m.env, out);
    AddSecretNamed(m.headers, out);
    AddFlagged(m.args, out);
  }
  for (const auto& a : cfg.acp_servers) {
    AddSecretNamed(a.env, out);
    AddFlagged(a.args, out);
  }
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

const std::shared_ptr<SecretValues>& ProcessSecretValues() {
  // Leaked on purpose: agents' threads may mask while the process exits.
  static const auto* table = new std::shared_ptr<SecretValues>(std::make_shared<SecretValues>());
  return *table;
}

}  // namespace pelmo::config
