#include "pkg/pins/pins.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::pins {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string FormatTime(Time t) {
  if (t == kZeroTime) return std::string(kZeroTimeText);
  return textutil::FormatRFC3339Nano(t, /*utc=*/true);
}

[[noreturn]] void TypeError(const std::string& what) {
  throw json::type_error::create(302, what, static_cast<const json*>(nullptr));
}

template <typename J>
const J* Find(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename J>
void ReadString(const J& j, const char* key, std::string& out, const std::string& path) {
  const J* v = Find(j, key);
  if (!v) return;
  if (!v->is_string()) TypeError(path + key + ": type must be string, but is " + v->type_name());
  out = v->template get<std::string>();
}

template <typename J>
void ReadTime(const J& j, const char* key, Time& out, const std::string& path) {
  std::string text;
  ReadString(j, key, text, path);
  if (text.empty() || text == kZeroTimeText) {
    out = kZeroTime;
    return;
  }
  auto t = textutil::ParseRFC3339(text);
  if (!t) TypeError(path + key + ": " + t.error().Text());
  out = *t;
}

template <typename J>
void DecodeSlot(const J& j, Slot& v, const std::string& path) {
  v = Slot{};
  if (j.is_null()) return;
  if (!j.is_object()) TypeError(path + "type must be object, but is " + std::string(j.type_name()));
  ReadString(j, "label", v.label, path);
  ReadString(j, "content", v.content, path);
  ReadTime(j, "set_at", v.set_at, path);
}

template <typename J>
void DecodePersisted(const J& j, Persisted& v) {
  v = Persisted{};
  if (j.is_null()) return;
  if (!j.is_object()) TypeError("type must be object, but is " + std::string(j.type_name()));
  const J* slots = Find(j, "slots");
  if (!slots) return;
  if (!slots->is_object()) TypeError("slots: type must be object, but is " + std::string(slots->type_name()));
  for (auto it = slots->begin(); it != slots->end(); ++it) {
    Slot s;
    DecodeSlot(it.value(), s, "slots." + it.key() + ".");
    v.slots[it.key()] = std::move(s);
  }
}

}  // namespace

errs::Status Store::Set(const std::string& label, const std::string& content) {
  if (label.empty()) return errs::Fail("pin label required");
  if (content.empty()) return errs::Fail("pin content required (use Clear to remove)");
  std::string body = content;
  if (body.size() > kMaxContentBytes) {
    // Cut on a character start so the pin (shown to the model on every turn
    // and saved with the session) never carries half a character.
    body = textutil::SafeCut(body, kMaxContentBytes - kTruncatedMark.size());
    body += kTruncatedMark;
  }
  const Time now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  if (!slots_.contains(label) && slots_.size() >= kMaxSlots) {
    return errs::Fail(fmt::format("pin store full ({}/{} slots); free one with Clear before adding",
                                  slots_.size(), kMaxSlots));
  }
  slots_[label] = Slot{label, std::move(body), now};
  return {};
}

void Store::Clear(const std::string& label) {
  std::unique_lock lock(mu_);
  slots_.erase(label);
}

std::vector<Slot> Store::All() const {
  std::vector<Slot> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(slots_.size());
    for (const auto& [key, slot] : slots_) out.push_back(slot);
  }
  std::stable_sort(out.begin(), out.end(), [](const Slot& a, const Slot& b) { return a.set_at < b.set_at; });
  return out;
}

size_t Store::Count() const {
  std::shared_lock lock(mu_);
  return slots_.size();
}

std::string Store::Render() const {
  const std::vector<Slot> slots = All();
  if (slots.empty()) return "";
  std::string out = "<pins>\n";
  for (const Slot& s : slots) {
    if (s.set_at != kZeroTime) {
      out += fmt::format("  <pin label={} set_at={}>{}</pin>\n", textutil::Quote(s.label),
                         textutil::Quote(textutil::FormatRFC3339(s.set_at, /*utc=*/true)), s.content);
    } else {
      out += fmt::format("  <pin label={}>{}</pin>\n", textutil::Quote(s.label), s.content);
    }
  }
  out += "</pins>";
  return out;
}

Persisted Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return Persisted{slots_};
}

std::unique_ptr<Store> Restore(const Persisted& saved) {
  auto store = std::make_unique<Store>();
  for (const auto& [key, slot] : saved.slots) {
    Slot s = slot;
    if (s.label.empty()) s.label = key;
    store->slots_[key] = std::move(s);
  }
  return store;
}

void to_json(ordered_json& j, const Slot& v) {
  j = ordered_json::object();
  j["label"] = v.label;
  j["content"] = v.content;
  j["set_at"] = FormatTime(v.set_at);
}

void to_json(ordered_json& j, const Persisted& v) {
  j = ordered_json::object();
  auto& slots = j["slots"] = ordered_json::object();
  // std::map iterates in ascending byte order of the labels.
  for (const auto& [key, slot] : v.slots) slots[key] = slot;
}

void from_json(const ordered_json& j, Slot& v) { DecodeSlot(j, v, ""); }
void from_json(const json& j, Slot& v) { DecodeSlot(j, v, ""); }
void from_json(const ordered_json& j, Persisted& v) { DecodePersisted(j, v); }
void from_json(const json& j, Persisted& v) { DecodePersisted(j, v); }

std::string EncodeJSON(const Persisted& saved) {
  const ordered_json j = saved;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

errs::Result<Persisted> DecodeJSON(std::string_view text) {
  try {
    const ordered_json j = ordered_json::parse(text);
    return j.get<Persisted>();
  } catch (const json::exception& e) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "pins.DecodeJSON", e.what()));
  }
}

}  // namespace pelmo::pins
