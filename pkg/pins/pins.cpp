/*
 * Keeps labelled notes in a map behind one reader/writer lock, renders them as a text block and
 * converts them to and from JSON. Set and Clear change the map under the exclusive lock; the
 * readers take the shared one, and Render works on the copy that All returns. Saving runs from
 * Snapshot through EncodeJSON and the to_json overloads; loading runs from DecodeJSON through
 * from_json and the decoders to Restore.
 */
#include "pkg/pins/pins.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/jsonkit/time_field.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::pins {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using jsonkit::Reader;

std::string FormatTime(Time t) { return textutil::FormatRFC3339NanoOrZero(t, /*utc=*/true); }

template <typename J>
void Decode(Reader<J>& r, Slot& v) {
  if (!r.Object()) return;
  r.Get("label", v.label);
  r.Get("content", v.content);
  jsonkit::GetTime(r, "set_at", v.set_at);
}

template <typename J>
void Decode(Reader<J>& r, Persisted& v) {
  if (!r.Object()) return;
  r.Field("slots", [&](Reader<J>& slots) {
    // The map key comes from the enclosing object, not from the slot's own "label", which may be
    // missing; Restore fills an empty one from the key.
    slots.Each([&](const std::string& key, Reader<J>& slot) { Decode(slot, v.slots[key]); });
  });
}

// The decoders above as one callable, for the jsonkit entry points.
constexpr auto kDecode = [](auto& r, auto& v) { Decode(r, v); };

}  // namespace

errs::Status Store::Set(const std::string& label, const std::string& content) {
  if (label.empty()) return errs::Fail("pin label required");
  if (content.empty()) return errs::Fail("pin content required (use Clear to remove)");
  std::string body = content;
  // The mark takes 14 bytes, so the text keeps at most 2034: 3000 ASCII bytes become 2034 + 14 =
  // 2048. A character lying across the cut makes the result slightly shorter.
  if (body.size() > kMaxContentBytes) {
    // Cut on a character start so the pin (shown to the model on every turn
    // and saved with the session) never carries half a character.
    body = textutil::SafeCut(body, kMaxContentBytes - kTruncatedMark.size());
    body += kTruncatedMark;
  }
  const Time now = std::chrono::system_clock::now();
  // One exclusive lock covers both the check and the insertion, so two callers cannot both take
  // the last free slot.
  std::unique_lock lock(mu_);
  // A restored store may hold more than kMaxSlots, hence >= and not ==: with 7 slots, a new label
  // is refused until three are cleared.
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
  // Sorting the copy needs no lock. Slots come out of the map in label order and the sort is
  // stable, so equal times stay in label order; kZeroTime is the clock's epoch and sorts ahead of
  // any later time.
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
  // The copy is made before the lock is released, so the saved table is never half of a concurrent
  // Set.
  return Persisted{slots_};
}

std::unique_ptr<Store> Restore(const Persisted& saved) {
  auto store = std::make_unique<Store>();
  for (const auto& [key, slot] : saved.slots) {
    Slot s = slot;
    if (s.label.empty()) s.label = key;
    // Writing to the map directly instead of through Set keeps the saved set_at, and with it the
    // order of All. No lock is needed while no other thread can know the store.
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

void from_json(const ordered_json& j, Slot& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Slot& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const ordered_json& j, Persisted& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Persisted& v) { jsonkit::FromJSON(j, v, kDecode); }

std::string EncodeJSON(const Persisted& saved) {
  const ordered_json j = saved;
  return jsonkit::Dump(j);
}

errs::Result<Persisted> DecodeJSON(std::string_view text) {
  // Depth-bounded like every other record read back from disk: a damaged or
  // planted file must not cost a million-level tree before it is refused.
  auto j = jsonkit::Parse<ordered_json>(text);
  if (!j) return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "pins.DecodeJSON", j.error()));
  try {
    // Well-formed JSON of the wrong shape throws from from_json in here; the catch turns that into
    // the same kind of error as a failed parse.
    return j->get<Persisted>();
  } catch (const json::exception& e) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "pins.DecodeJSON", e.what()));
  }
}

}  // namespace pelmo::pins
