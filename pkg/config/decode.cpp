/*
 * Turns TOML text into a Config. The text is checked, parsed by toml++, and walked by a Decoder
 * along the schema's field lists, where the C++ type of each field picks the overload that reads
 * it. The walk starts from an empty Config, so an absent key keeps its initial value. Unknown keys
 * end as warnings inside the result, while a value of the wrong type fails the whole decode. A
 * Decoder serves one document: its error stays once set and must be looked at after Document()
 * before the Config is handed on.
 */
#include "pkg/config/decode.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "pkg/config/fields.h"
#include "pkg/config/source.h"
#include "pkg/textutil/quote.h"

namespace pelmo::config::detail {
namespace {

// The word for what the file holds, used after "got" in a mismatch: max_loop_steps = "x" under
// [agent] gives "agent.max_loop_steps: expected integer, got string".
std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "nothing";
  }
}

// Walks the parsed document into a Config. Every getter leaves its target
// untouched when the key is absent; the first type mismatch is remembered
// and reported (later ones are not, so the user fixes one thing at a time).
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  const std::string& error() const { return err_; }

  // Keys the program does not know are not errors (an older or newer file
  // must still load) but each one is named in c.warnings. In a [[providers]]
  // entry without a base_url, which routes the user's key, one makes the
  // entry unusable: a misspelt base_url must never send api_key to the
  // vendor's default.
  void Document(const toml::table& root, Config& c) {
    // Gathers each key the schema offers, whether or not the file has it, for the loop over the
    // root at the end. These are views, so the schema's key texts must outlive the walk.
    std::vector<std::string_view> known;
    VisitSchema(
        [&](std::string_view key, auto Config::*section, const auto& fields) {
          known.push_back(key);
          // Read only appends to unknown_, so without this the stray keys of the section before
          // would be reported again under this one.
          unknown_.clear();
          if (auto* t = Table(root, key, "")) Read(*t, std::string(key) + ".", fields, c.*section);
          for (const Unknown& u : unknown_) {
            c.warnings.push_back(fmt::format("{}: unknown key {} in {}; ignored", source_,
                                             textutil::Quote(u.key), Label(u.at, std::string(key) + ".", "")));
          }
        },
        [&](std::string_view key, auto Config::*entries, const auto& fields) {
          // Noted before the type check: providers = 1 is then reported as a mismatch and not as
          // an unknown key too.
          known.push_back(key);
          auto* a = TableArray(root, key, "");
          if (a == nullptr) return;
          auto& list = c.*entries;
          list.reserve(a->size());
          ForEachTable(*a, key, [&](const toml::table& t, const std::string& at) {
            unknown_.clear();
            auto& entry = list.emplace_back();
            Read(t, at, fields, entry);
            // Built after Read, which fills in entry.name. The number counts from 1 for the
            // reader, while the prefix in at counts from 0: the first provider is "entry 1" in a
            // warning but "providers[0]" in a type mismatch.
            const std::string entry_label = fmt::format("[[{}]] entry {} ({})", key, list.size(),
                                                        textutil::Quote(entry.name));
            for (const Unknown& u : unknown_) {
              const std::string where = Label(u.at, at, entry_label);
              // A stray word inside a nested table (a provider's effort
              // words) only misses a value there: it is named, nothing more.
              if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, ProviderConfig>) {
                // A longer prefix means the key was found in a table inside the entry:
                // "providers[0].effort." against "providers[0].".
                if (u.at != at) {
                  c.warnings.push_back(
                      fmt::format("{}: unknown key {} in {}; ignored", source_, textutil::Quote(u.key), where));
                  continue;
                }
                // With its own base_url the key goes where the user said
                // whatever the stray key meant: it is only named.
                if (!entry.base_url.empty()) {
                  c.warnings.push_back(fmt::format(
                      "{}: unknown key {} in {}; ignored, the provider is used with its base_url (its keys: {})",
                      source_, textutil::Quote(u.key), where, KeyList(fields)));
                  continue;
                }
                std::string why = fmt::format(
                    "{}: unknown key {} in {}; this provider is not used until the key is corrected, since without a "
                    "base_url its key would go to the vendor's default address (its keys: {})",
                    source_, textutil::Quote(u.key), where, KeyList(fields));
                c.warnings.push_back(why);
                // The first stray key gives the entry its reason; later ones add a warning each.
                // The move must stay after the push above, which copies the text.
                if (entry.unusable.empty()) entry.unusable = std::move(why);
              } else {
                c.warnings.push_back(
                    fmt::format("{}: unknown key {} in {}; ignored", source_, textutil::Quote(u.key), where));
              }
            }
          });
        });
    // Sections and lists of the schema are dealt with above; what is left at the root is named
    // here by the shape it has in the file. An empty array has no tables to show, so it is called
    // a key, as is an array holding other values.
    for (auto&& [k, v] : root) {
      const std::string_view name = k.str();
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::string what;
      if (const toml::array* a = v.as_array(); a != nullptr && a->is_array_of_tables() && !a->empty()) {
        what = fmt::format("unknown table [[{}]]", TableName(name));
      } else if (v.is_table()) {
        what = fmt::format("unknown table [{}]", TableName(name));
      } else {
        what = fmt::format("unknown key {} at the top level", textutil::Quote(name));
      }
      c.warnings.push_back(fmt::format("{}: {}; ignored", source_, what));
    }
  }

 private:
  // Noted by Read and turned into warnings by Document, which knows how the section or entry is to
  // be labelled.
  struct Unknown {
    std::string at;  // the dotted prefix of its table ("agent.", "providers[0].effort.")
    std::string key;
  };

  // A table's name as the file would write it: bare when it can be, else
  // quoted with its escapes, so a name of spaces or control characters
  // reads as what it is, and can be found in the file.
  static std::string TableName(std::string_view name) {
    // The characters TOML allows in a bare key. The test for empty is needed because all_of is
    // true of an empty range, and an empty name must be shown in quotes.
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return bare ? std::string(name) : textutil::Quote(name);
  }

  // How a warning names the table of an unknown key: "[agent]", or the
  // entry's label, with a nested table's name after it.
  static std::string Label(std::string_view at, std::string_view table_at, std::string_view entry_label) {
    std::string_view base = table_at;
    if (base.ends_with('.')) base.remove_suffix(1);
    std::string label = entry_label.empty() ? fmt::format("[{}]", base) : std::string(entry_label);
    // What follows the entry's own prefix is the nested table. With at "providers[0].effort." and
    // table_at "providers[0]." the rest is "effort", and the label ends in ", table effort".
    if (at.size() > table_at.size() && at.starts_with(table_at)) {
      std::string_view inner = at.substr(table_at.size());
      if (inner.ends_with('.')) inner.remove_suffix(1);
      if (!inner.empty()) label += fmt::format(", table {}", inner);
    }
    return label;
  }

  template <typename S>
  static std::string KeyList(const Fields<S>& fields) {
    std::string out;
    for (const Field<S>& f : fields) {
      if (!out.empty()) out += ", ";
      out += f.key;
    }
    return out;
  }

  // Reads one table into one struct. Each field holds a pointer to a member, and the type of that
  // member selects the Read overload, so a field of a new type needs an overload below. Keys that
  // match no field are then noted with this table's prefix. A nested effort table comes back
  // through here with a longer prefix, so its stray keys are noted before those of the table
  // around it.
  template <typename S>
  void Read(const toml::table& t, const std::string& at, const Fields<S>& fields, S& out) {
    for (const Field<S>& f : fields) {
      std::visit([&](auto member) { Read(t, f.key, at, out.*member); }, f.member);
    }
    for (auto&& [k, v] : t) {
      const std::string_view key = k.str();
      const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field<S>& f) { return key == f.key; });
      if (!known) unknown_.push_back(Unknown{at, std::string(key)});
    }
  }

  void Read(const toml::table& t, std::string_view key, const std::string& at, std::string& out) {
    Text(t, key, at, out);
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at, int64_t& out) { Int(t, key, at, out); }
  void Read(const toml::table& t, std::string_view key, const std::string& at, double& out) { Float(t, key, at, out); }
  void Read(const toml::table& t, std::string_view key, const std::string& at, float& out) {
    Float32(t, key, at, out);
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at, bool& out) { Bool(t, key, at, out); }
  void Read(const toml::table& t, std::string_view key, const std::string& at, std::optional<bool>& out) {
    if (auto* v = Value<bool>(t, key, at, "boolean")) out = v->get();
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at, std::vector<std::string>& out) {
    TextList(t, key, at, out);
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at,
            std::optional<std::vector<std::string>>& out) {
    // Leaves the optional unset when the key is absent. A key given as [] goes on and stores an
    // empty list, which for agent.fallback_models means the fallback chain is off.
    if (t.get(key) == nullptr) return;
    std::vector<std::string> list;
    TextList(t, key, at, list);
    out = std::move(list);
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at,
            std::map<std::string, std::string>& out) {
    TextMap(t, key, at, out);
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at, std::map<std::string, int64_t>& out) {
    const toml::table* m = Table(t, key, at);
    if (m == nullptr) return;
    const std::string inner = at + std::string(key) + ".";
    // The names here are the user's own, such as tool names, so none counts as unknown. An entry
    // whose value is not an integer is reported and not stored.
    for (auto&& [k, v] : *m) {
      int64_t n = 0;
      if (IntValue(v, inner + std::string(k.str()), n)) out[std::string(k.str())] = n;
    }
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at, JsonObject& out) {
    // The table is taken over whole, whatever its keys, since they are passed on as request fields
    // and not matched against the schema.
    if (auto* m = Table(t, key, at)) out = JsonObject(ToJson(*m));
  }
  void Read(const toml::table& t, std::string_view key, const std::string& at, std::optional<EffortMap>& out) {
    const toml::table* m = Table(t, key, at);
    if (m == nullptr) return;
    // Filled apart and stored at the end, so an effort table that is present but empty gives a map
    // with empty values, not an absent one.
    EffortMap e;
    Read(*m, at + std::string(key) + ".", EffortFields(), e);
    out = std::move(e);
  }

  // The key is the full dotted path with indexes, as in "providers[0].models[1]: expected string,
  // got integer". Recording an error does not stop the walk; DecodeText discards the result
  // afterwards.
  void Mismatch(const std::string& key, std::string_view want, const toml::node& got) {
    if (err_.empty()) err_ = fmt::format("{}: expected {}, got {}", key, want, TypeName(got));
  }

  // Null covers both an absent key and a value of another type. Callers may simply skip on null,
  // because the second case has been recorded here. The pointer leads into the parsed document and
  // lives as long as it does.
  const toml::table* Table(const toml::table& t, std::string_view key, const std::string& at) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    if (const toml::table* tt = n->as_table()) return tt;
    Mismatch(at + std::string(key), "table", *n);
    return nullptr;
  }

  const toml::array* TableArray(const toml::table& t, std::string_view key, const std::string& at) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    // Accepts an array whatever its elements are; ForEachTable checks them one by one.
    if (const toml::array* a = n->as_array()) return a;
    Mismatch(at + std::string(key), "array of tables", *n);
    return nullptr;
  }

  template <typename Fn>
  void ForEachTable(const toml::array& a, std::string_view key, Fn&& fn) {
    for (size_t i = 0; i < a.size(); ++i) {
      const toml::node& el = *a.get(i);
      std::string at = fmt::format("{}[{}]", key, i);
      if (const toml::table* t = el.as_table()) {
        // The dot makes the element's name a prefix that field keys can be appended to:
        // "providers[0]." and "name" give "providers[0].name".
        fn(*t, at + ".");
      } else {
        Mismatch(at, "table", el);
      }
    }
  }

  // The value under key when it is a T (std::string, int64_t, double, bool);
  // nullptr when absent, and a mismatch when of another type.
  template <typename T>
  const toml::value<T>* Value(const toml::table& t, std::string_view key, const std::string& at,
                              std::string_view want) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    // Matches the exact TOML type and converts nothing, so a quoted "true" is not a boolean.
    if (auto* v = n->as<T>()) return v;
    Mismatch(at + std::string(key), want, *n);
    return nullptr;
  }

  void Text(const toml::table& t, std::string_view key, const std::string& at, std::string& out) {
    if (auto* v = Value<std::string>(t, key, at, "string")) out = v->get();
  }

  void Bool(const toml::table& t, std::string_view key, const std::string& at, bool& out) {
    if (auto* v = Value<bool>(t, key, at, "boolean")) out = v->get();
  }

  // Takes the node itself so that plain fields and tables of numbers share one rule: 3 is an
  // integer, 3.0 is not. On a mismatch out keeps its value and false tells the caller to store
  // nothing.
  bool IntValue(const toml::node& n, const std::string& key, int64_t& out) {
    if (auto* i = n.as_integer()) {
      out = i->get();
      return true;
    }
    Mismatch(key, "integer", n);
    return false;
  }

  void Int(const toml::table& t, std::string_view key, const std::string& at, int64_t& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    IntValue(*n, at + std::string(key), out);
  }

  // A whole number is accepted where a fraction is expected; users write
  // "ratio = 1" as readily as "ratio = 1.0".
  void Float(const toml::table& t, std::string_view key, const std::string& at, double& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    if (auto* f = n->as_floating_point()) {
      out = f->get();
    } else if (auto* i = n->as_integer()) {
      // Exact up to 2^53; a larger integer may be rounded to the nearest double.
      out = static_cast<double>(i->get());
    } else {
      Mismatch(at + std::string(key), "float", *n);
    }
  }

  void Float32(const toml::table& t, std::string_view key, const std::string& at, float& out) {
    // Starts from the current value, so a mismatch inside Float writes the same number back.
    double d = out;
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    Float(t, key, at, d);
    // Checked before the cast, because converting a finite double beyond the range of float is
    // undefined in C++: 1e39 is refused, FLT_MAX being about 3.4e38. TOML's inf and nan are not
    // finite and pass through unchanged in kind.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
      if (err_.empty()) err_ = fmt::format("{}{}: value out of range for a 32-bit float", at, key);
      return;
    }
    out = static_cast<float>(d);
  }

  void TextList(const toml::table& t, std::string_view key, const std::string& at,
                std::vector<std::string>& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    const std::string name = at + std::string(key);
    const toml::array* a = n->as_array();
    if (a == nullptr) {
      Mismatch(name, "array", *n);
      return;
    }
    // Elements are appended, not put in place of what out holds. That gives exactly the file's
    // list because the target starts empty.
    out.reserve(out.size() + a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      const toml::node& el = *a->get(i);
      if (auto* s = el.as_string()) {
        out.push_back(s->get());
      } else {
        // The rest of the list is still read, but the recorded mismatch, which names the element
        // by its index from 0, fails the decode.
        Mismatch(fmt::format("{}[{}]", name, i), "string", el);
      }
    }
  }

  void TextMap(const toml::table& t, std::string_view key, const std::string& at,
               std::map<std::string, std::string>& out) {
    const toml::table* m = Table(t, key, at);
    if (m == nullptr) return;
    const std::string inner = at + std::string(key) + ".";
    for (auto&& [k, v] : *m) {
      if (auto* s = v.as_string()) {
        out[std::string(k.str())] = s->get();
      } else {
        Mismatch(inner + std::string(k.str()), "string", v);
      }
    }
  }

  // TOML values as JSON, for tables passed on as request fields. Dates and
  // times have no JSON form and travel as their TOML text. toml++ bounds the
  // nesting depth of what it parses, which bounds this recursion.
  static nlohmann::json ToJson(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::table: {
        // Made an object from the start, so that an empty table becomes {} and not null; the array
        // below is made as [] for the same reason.
        nlohmann::json obj = nlohmann::json::object();
        for (auto&& [k, v] : *n.as_table()) obj[std::string(k.str())] = ToJson(v);
        return obj;
      }
      case toml::node_type::array: {
        nlohmann::json arr = nlohmann::json::array();
        for (auto&& el : *n.as_array()) arr.push_back(ToJson(el));
        return arr;
      }
      case toml::node_type::string: return n.as_string()->get();
      case toml::node_type::integer: return n.as_integer()->get();
      case toml::node_type::floating_point: return n.as_floating_point()->get();
      case toml::node_type::boolean: return n.as_boolean()->get();
      default: {
        // One of the three casts below fits a date, a time or a date with time, and toml++ prints
        // each in TOML notation.
        std::ostringstream out;
        if (auto* d = n.as_date()) out << d->get();
        else if (auto* tm = n.as_time()) out << tm->get();
        else if (auto* dt = n.as_date_time()) out << dt->get();
        return out.str();
      }
    }
  }

  // A view of the name put before each warning; the caller's text must outlive the Decoder.
  std::string_view source_;
  // Holds the stray keys of the section or entry being read, nested tables included; Document
  // empties it before each one.
  std::vector<Unknown> unknown_;
  // The first error, empty while there is none. It is never cleared, so a Decoder cannot be used
  // for a second document after a failure.
  std::string err_;
};

}  // namespace

// The result owns all its text: values are copied out of the parsed document, so neither the input
// nor the document needs to outlive the call.
errs::Result<Config> DecodeText(std::string_view text, std::string_view source) {
  if (auto st = CheckConfigText(text); !st) return errs::Fail(st.error());
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    // This handler must come before the one for std::exception, a base of parse_error, or the
    // position would be lost. The position is that of the start of the faulty region.
    const auto& at = e.source().begin;
    return errs::Fail(fmt::format("line {}, column {}: {}", at.line, at.column, e.description()));
  } catch (const std::exception& e) {
    return errs::Fail(std::string(e.what()));
  }
  Config c;
  Decoder d(source);
  d.Document(root, c);
  // A mismatch drops the whole Config, its warnings with it, so a caller never gets a half-read
  // layer.
  if (!d.error().empty()) return errs::Fail(d.error());
  return c;
}

errs::Result<Config> DecodeFile(const std::string& path, platform::Env& env) {
  auto data = ReadConfigFile(path, env);
  if (!data) return errs::Fail(data.error());
  // The path serves as the source name, so each warning begins with the file it came from.
  return DecodeText(*data, path);
}

}  // namespace pelmo::config::detail
