/*
 * Decides whether a masked key in an edited configuration text may become the real key again. Both
 * the new text and the user's stored text are parsed into an index from the position of each
 * string to its path and to the address settings of its entry. UnmaskInPlace then hands
 * SecretMasks a callback that approves a value only if the stored text has the same secret at the
 * same path with the same address. Masks in comments are matched without a position, and for a
 * project file the callback refuses every use.
 */
#include "pkg/config/secret_places.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "pkg/config/edit.h"
#include "pkg/config/source.h"
#include "pkg/textutil/ascii.h"

namespace pelmo::config {
namespace {

// The keys of a table or entry that say where its secrets go.
const std::vector<std::string_view>& AddressKeys(std::string_view top) {
  // Changing one of these settings would send a stored secret somewhere else, so they must match
  // before it is restored. For a table not listed here the address text is empty and the path
  // alone decides. A new kind of entry that holds a secret and a destination needs a row here.
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> kKeys = {
      {"providers", {"type", "base_url"}},
      {"embedding", {"provider", "base_url"}},
      {"image_gen", {"protocol", "provider", "base_url"}},
      {"tts", {"protocol", "provider", "base_url"}},
      {"leader", {"workloom_server"}},
      {"mcp_servers", {"type", "url", "command", "args"}},
      {"acp_servers", {"command", "args"}},
  };
  static const std::vector<std::string_view> kNone;
  auto it = kKeys.find(top);
  return it == kKeys.end() ? kNone : it->second;
}

// Where one string of a file stands.
struct Place {
  std::string path;     // providers["vendor"].api_key
  std::string entry;    // providers["vendor"]: the table or entry that has the address
  std::string address;  // the address keys as TOML text, their keys masked
};

// Turns a value into text that can be compared. Strings are quoted, so the args ["a b"] and ["a",
// "b"] stay different. Case folding reaches only a string passed in directly, not the elements of
// an array; Address asks for it for "type" alone, so "SSE" and "sse" compare equal.
std::string Render(const toml::node& n, bool fold_case) {
  if (const auto* s = n.as_string()) return TomlQuote(fold_case ? textutil::ToLowerASCII(s->get()) : s->get());
  if (const auto* a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      out += Render(*a->get(i), false);
    }
    return out + "]";
  }
  std::ostringstream out;
  n.visit([&](const auto& v) { out << v; });
  return out.str();
}

// The places of every string of a TOML text, by the line and column (in
// code points, as toml++ counts them) of its opening quote.
class Places {
 public:
  // nullopt when the text is not TOML.
  static std::optional<Places> Of(std::string_view text, const SecretMasks& masks) {
    // Runs before the parser, and a refusal here counts the same as text that is not TOML.
    if (!detail::CheckConfigText(text)) return std::nullopt;
    toml::table root;
    try {
      root = toml::parse(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    Places p(text, masks);
    // A top-level table is one entry with one address. A top-level array passes null instead, so
    // that Array gives each table in it an address of its own.
    for (auto&& [k, v] : root) {
      const std::string key(k.str());
      if (const auto* t = v.as_table()) {
        p.Table(*t, key, key, p.Address(*t, key));
      } else if (const auto* a = v.as_array()) {
        p.Array(*a, key, key, nullptr);
      } else {
        p.Value(v, key, "", "");
      }
    }
    return p;
  }

  const Place* At(size_t offset) const {
    const auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - line_starts_.begin();
    const size_t start = line_starts_[static_cast<size_t>(line - 1)];
    size_t column = 1;
    for (size_t i = start; i < offset && i < text_.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" takes
      // two bytes but one column. Counting bytes would miss every string that follows non-ASCII
      // text on its line.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    auto it = at_.find({static_cast<size_t>(line), column});
    return it == at_.end() ? nullptr : &it->second;
  }

 private:
  // Keeps a view of text and a pointer to masks, so both must outlive this object. The leading 0
  // guarantees that At finds a line for any offset.
  Places(std::string_view text, const SecretMasks& masks) : text_(text), masks_(&masks) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // What the address keys of t hold, with any key in them masked, so that
  // a key written out and its mask compare equal.
  std::string Address(const toml::table& t, std::string_view top) const {
    std::string out;
    for (std::string_view k : AddressKeys(top)) {
      const toml::node* n = t.get(k);
      // A missing key is written as (none) without quotes, so it differs from a string with that
      // content, and adding or removing a base_url counts as a change of address.
      out += fmt::format("{} = {}\n", k, n == nullptr ? std::string("(none)") : Render(*n, k == "type"));
    }
    return masks_->Mask(out);
  }

  // Only the path grows on the way down; entry and address are passed on unchanged. A string in
  // the env table of an mcp_servers entry therefore still depends on that entry's url and command.
  void Table(const toml::table& t, const std::string& path, const std::string& entry, const std::string& address) {
    for (auto&& [k, v] : t) {
      const std::string child = path + "." + std::string(k.str());
      if (const auto* sub = v.as_table()) {
        Table(*sub, child, entry, address);
      } else if (const auto* a = v.as_array()) {
        Array(*a, child, entry, &address);
      } else {
        Value(v, child, entry, address);
      }
    }
  }

  // An array under path. At the top (address null) each table in it is an
  // entry with an address of its own; deeper down everything keeps the
  // address of the entry it lies in.
  void Array(const toml::array& a, const std::string& path, const std::string& entry, const std::string* address) {
    for (size_t i = 0; i < a.size(); ++i) {
      const toml::node& e = *a.get(i);
      std::string at = fmt::format("{}[{}]", path, i);
      if (const auto* t = e.as_table()) {
        // A name gives a path such as providers["vendor"], which survives reordering the list. An
        // entry without a name keeps its index, so inserting another before it changes its path.
        if (const auto* name = t->get_as<std::string>("name")) at = fmt::format("{}[{}]", path, TomlQuote(name->get()));
        if (address == nullptr) {
          Table(*t, at, at, Address(*t, path));
        } else {
          Table(*t, at, entry, *address);
        }
      } else if (const auto* sub = e.as_array()) {
        // Passing a non-null pointer marks the level as no longer the top, so tables inside a
        // nested array are not taken for entries of their own.
        Array(*sub, at, entry, address == nullptr ? &kNoAddress : address);
      } else {
        Value(e, at, entry, address == nullptr ? kNoAddress : *address);
      }
    }
  }

  void Value(const toml::node& n, const std::string& path, const std::string& entry, const std::string& address) {
    // Strings alone are indexed, by where the value begins, which is the position At computes from
    // an offset.
    if (!n.is_string()) return;
    const auto& pos = n.source().begin;
    at_[{static_cast<size_t>(pos.line), static_cast<size_t>(pos.column)}] = Place{path, entry, address};
  }

  static inline const std::string kNoAddress;

  std::string_view text_;
  const SecretMasks* masks_;
  std::vector<size_t> line_starts_;
  std::map<std::pair<size_t, size_t>, Place> at_;
};

std::string AskForTheKey(const std::string& file) {
  return fmt::format("若确实要在这里使用这个密钥，请用户亲自在 {} 里写入密钥本身。", file);
}

}  // namespace

// Returns the text with its masks replaced where the callback allows it. The refusal messages name
// the mask, the paths and the file, not the secret.
errs::Result<std::string> UnmaskInPlace(const SecretMasks& masks, std::string_view text, ConfigLayer into,
                                        std::string_view users_text, const std::string& file) {
  if (into == ConfigLayer::kProject) {
    return masks.Unmask(text, [&](const SecretAt& use) -> errs::Status {
      return errs::Fail(errs::Errorf(
          "项目配置里的 {} 是打码值：它代表的密钥只会还原到你自己的全局配置里存着它的那个条目，不会写进项目文件"
          "（项目文件随仓库流转，一次推送就公开了）。{}",
          TomlQuote(use.mask), AskForTheKey(file)));
    });
  }
  const std::optional<Places> here = Places::Of(text, masks);
  // Without a parse there are no paths to compare, so the text goes back with its masks still in
  // it.
  if (!here) return std::string(text);
  // If the user's text does not parse, no value can be matched and each one is refused; comments
  // can still match, since they need no path.
  const std::optional<Places> there = Places::Of(users_text, masks);
  const std::vector<SecretAt> stored = masks.Where(users_text);
  return masks.Unmask(text, [&](const SecretAt& use) -> errs::Status {
    std::string place;
    std::string why;
    if (use.comment) {
      for (const SecretAt& s : stored) {
        // Comments are not part of the parsed tree, so the same secret under the same key in any
        // stored comment is enough, wherever it stands.
        if (s.comment && s.secret == use.secret && s.key == use.key) return {};
      }
      place = "注释里";
      why = "全局配置的注释里原本没有这个密钥";
    } else {
      const Place* p = here->At(use.begin);
      place = p == nullptr ? std::string("文件里") : " " + p->path;
      std::vector<std::string> paths;
      bool moved_address = false;
      for (const SecretAt& s : stored) {
        if (s.comment || s.secret != use.secret || s.prefix != use.prefix) continue;
        const Place* q = there ? there->At(s.begin) : nullptr;
        if (q == nullptr) continue;
        if (p != nullptr && q->path == p->path) {
          // The only approval for a value. If providers["vendor"].api_key keeps its path but
          // base_url was edited, the addresses differ; that is remembered, and the loop goes on in
          // case another stored use fits.
          if (q->address == p->address) return {};
          moved_address = true;
        }
        if (std::find(paths.begin(), paths.end(), q->path) == paths.end()) paths.push_back(q->path);
      }
      // Comes before the list of other paths because it is the closer miss. The flag is set only
      // when p is not null, so p can be used here.
      if (moved_address) {
        std::string keys;
        // Cutting the path at the first "." or "[" gives the top-level name:
        // providers["vendor"].api_key becomes providers. The message lists all address keys of
        // that table, not just the one that changed.
        for (std::string_view k : AddressKeys(std::string_view(p->path).substr(0, p->path.find_first_of(".[")))) {
          keys += (keys.empty() ? "" : "、") + std::string(k);
        }
        why = fmt::format("{} 的地址（{}）和存这个密钥时不一样", p->entry, keys);
      } else if (!paths.empty()) {
        std::string list;
        for (const auto& q : paths) list += (list.empty() ? "" : "、") + q;
        why = "存着它的是 " + list;
      } else {
        why = "全局配置里没有这个位置存着它";
      }
    }
    return errs::Fail(errs::Errorf(
        "{} 是打码值，只在你自己的全局配置里存着它的同一条目、同一地址下才还原成密钥；它现在在{}，{}。{}",
        TomlQuote(use.mask), place, why, AskForTheKey(file)));
  });
}

}  // namespace pelmo::config
