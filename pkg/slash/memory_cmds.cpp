/*
 * Answers /memory and /profile as text. BindMemoryServices installs a closure for each command;
 * both hold the same memory services, call WaitTidied and pass on to HandleMemory or
 * HandleProfile. Those two check for an agent and a store, split off the first word and choose the
 * function for that subcommand, so the functions they call use the store without checking it
 * again. The extraction service may still be null at that point, and the subcommands that need it
 * deal with that themselves.
 */
#include "pkg/slash/memory_cmds.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/llm/types.h"
#include "pkg/memory/services.h"
#include "pkg/session/session.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::slash {
namespace internal {
namespace {

using memory::Layer;
using memory::Memory;
using Clock = std::chrono::system_clock;

// A listing that fails is treated as an empty layer, so /memory stats and /memory templates show
// zero for it and carry on with the other layer.
std::vector<Memory> ListOrEmpty(const memory::FileStore& store, Layer layer) {
  auto all = store.ListAll(layer);
  return all ? std::move(*all) : std::vector<Memory>{};
}

// Compacts both layers and returns an empty string when nothing was dropped, so callers append the
// result without a test. The leading line feed sets it below the caller's own answer.
std::string GCLine(const memory::MemoryServices& mem) {
  const int dropped = mem.CompactLayer(Layer::kUser) + mem.CompactLayer(Layer::kProject);
  return dropped > 0 ? fmt::format("\n[gc] dropped {} orphan vector entries", dropped) : "";
}

// Counts runes, not bytes, so a multi-byte character is never split at the cut. The dots come on
// top of n: with n = 80 a longer text yields 80 runes plus "...".
std::string CutRunes(const std::string& s, size_t n) {
  if (textutil::RuneCount(s) <= n) return s;
  size_t at = 0;
  // The lower bound of 1 keeps the position moving should the decoder report a width of 0. The
  // early return above guarantees that there are more than n runes to step over.
  for (size_t i = 0; i < n; ++i) at += std::max<size_t>(textutil::DecodeRune(std::string_view(s).substr(at)).width, 1);
  return s.substr(0, at) + "...";
}

Result Stats(const memory::FileStore& store) {
  const auto now = store.env().Now();
  std::string out;
  for (Layer layer : memory::kLayers) {
    const auto all = ListOrEmpty(store, layer);
    const auto fresh = std::count_if(all.begin(), all.end(), [&](const Memory& m) { return !m.IsExpired(now); });
    // The size is cast to a signed type before the subtraction because count_if returns a signed
    // count. The colon is joined to the layer name first, so the padding to 8 columns covers both.
    out += fmt::format("{:<8} {} total / {} fresh / {} expired   ({})\n",
                       std::string(memory::LayerName(layer)) + ":", all.size(), fresh,
                       static_cast<int64_t>(all.size()) - fresh, store.DirFor(layer));
  }
  out += "\nUse /memory list to see entries, /memory clean to prune expired.";
  return Out(Fenced(out));
}

}  // namespace

// The filter word picks the layers and the kind of entry. A word that matches no branch leaves
// layers empty, the loop does not run, and the answer is "(no memories matched)" rather than an
// error.
Result MemoryList(const memory::FileStore& store, const std::string& filter_arg) {
  const std::string filter = Lower(Trim(filter_arg));
  std::vector<Layer> layers;
  enum { kAll, kExpired, kRecent } which = kAll;
  if (filter == "expired" || filter == "stale") {
    layers = {Layer::kUser, Layer::kProject};
    which = kExpired;
  } else if (filter == "recent") {
    layers = {Layer::kUser, Layer::kProject};
    which = kRecent;
  } else if (filter.empty() || filter == "all") {
    layers = {Layer::kUser, Layer::kProject};
  } else if (filter == "u" || filter == "user") {
    layers = {Layer::kUser};
  } else if (filter == "p" || filter == "proj" || filter == "project") {
    layers = {Layer::kProject};
  }
  const auto now = store.env().Now();
  std::string out;
  for (Layer layer : layers) {
    auto listed = store.ListShared(layer);
    // Holds pointers into the entries owned by listed, which spares copying the bodies; listed
    // must therefore outlive this vector and its sorting. A failed listing leaves it empty.
    std::vector<const Memory*> all;
    if (listed) {
      all.reserve(listed->size());
      for (const auto& l : *listed) all.push_back(&l->memory);
    }
    // Newest first, with entries that have no creation time after the dated ones. Two undated
    // entries compare equal, and the stable sort then keeps them in the order the store listed
    // them.
    std::stable_sort(all.begin(), all.end(), [](const Memory* a, const Memory* b) {
      const bool ha = a->created_at != memory::TimePoint{}, hb = b->created_at != memory::TimePoint{};
      if (ha != hb) return ha;
      return a->created_at > b->created_at;
    });
    std::string lines;
    for (const Memory* mp : all) {
      const Memory& m = *mp;
      const bool expired = m.IsExpired(now);
      const bool has_created = m.created_at != memory::TimePoint{};
      if (which == kExpired && !expired) continue;
      // A default time point means that no creation time is known. Without the has_created test
      // the subtraction would measure from the clock's epoch instead of from a real date.
      if (which == kRecent && (!has_created || now - m.created_at > std::chrono::hours(24))) continue;
      // At most one tag is shown: expired goes before a coming expiry, and that before the age. An
      // entry made an hour ago that expires in three days reads "[expires in 3d]" and not "[1h
      // ago]".
      std::string tag;
      if (expired) {
        tag = " [expired]";
      } else if (m.expires_at != memory::TimePoint{}) {
        tag = fmt::format(" [expires in {}]", HumanizeAgeShort(m.expires_at - now));
      } else if (has_created && now - m.created_at < std::chrono::hours(24)) {
        tag = fmt::format(" [{} ago]", HumanizeAgeShort(now - m.created_at));
      }
      // The body is folded to one line before it is cut, so the 80 runes are spent on visible text
      // and not on line feeds or runs of blanks.
      lines += fmt::format("  {}{} — {}\n", m.name, tag, CutRunes(OneLineText(m.body), 80));
    }
    // A layer whose entries were all filtered out gets no heading, which is what lets the test for
    // an empty out below stand for "nothing matched".
    if (lines.empty()) continue;
    out += fmt::format("=== {} ({} entries) ===\n", memory::LayerName(layer), all.size()) + lines;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return Out("(no memories matched)");
  return Out(Fenced(out));
}

namespace {

// Looks through the layers in kLayers order and shows the first hit; an entry of the same name in
// the later layer stays hidden. A failed Get moves on to the next layer, so a read error ends in
// the same "no memory named" answer as a missing name.
Result Show(memory::FileStore& store, const std::string& name) {
  const auto now = store.env().Now();
  for (Layer layer : memory::kLayers) {
    auto m = store.Get(layer, name);
    if (!m) continue;
    std::string head;
    if (m->created_at != memory::TimePoint{}) head += "created: " + textutil::FormatRFC3339(m->created_at, true) + "\n";
    if (m->expires_at != memory::TimePoint{}) head += "expires: " + textutil::FormatRFC3339(m->expires_at, true) + "\n";
    if (!m->description.empty()) head += "description: " + m->description + "\n";
    return Out(Fenced(fmt::format("--- {} [{}]{} ---\n{}{}\npath: {}", m->name, memory::LayerName(layer),
                                  m->IsExpired(now) ? " [expired]" : "", head, textutil::TrimSpace(m->body),
                                  m->path)));
  }
  return Out(fmt::format("[error] no memory named {} in either layer", textutil::Quote(name)));
}

Result Delete(const memory::MemoryServices& mem, const std::string& name) {
  // Starts as the failure answer and is replaced by the first successful deletion. The loop stops
  // there, so a name present in both layers needs a second /memory delete to be gone from both.
  std::string out = fmt::format("[error] no memory named {} in either layer", textutil::Quote(name));
  for (Layer layer : memory::kLayers) {
    if (mem.store->Delete(layer, name)) {
      out = fmt::format("[ok] deleted {} memory {}", memory::LayerName(layer), textutil::Quote(name));
      break;
    }
  }
  return Out(out + GCLine(mem));
}

// Prunes both layers before GCLine compacts, so vector entries orphaned by the pruning can be
// dropped in the same command. A layer whose pruning fails counts as 0.
Result Clean(const memory::MemoryServices& mem) {
  auto u = mem.store->PruneExpired(Layer::kUser);
  auto p = mem.store->PruneExpired(Layer::kProject);
  const int nu = u ? *u : 0, np = p ? *p : 0;
  std::string out = nu == 0 && np == 0 ? "(nothing to prune — no expired entries)"
                                       : fmt::format("[ok] pruned {} user / {} project expired entries", nu, np);
  return Out(out + GCLine(mem));
}

Result Templates(const memory::MemoryServices& mem) {
  // No extraction service and a service without a template set end in the same answer.
  auto set = mem.extraction ? mem.extraction->Templates() : std::nullopt;
  if (!set) return Out("[error] template set not available");
  // Both layers are listed once, ahead of the loop, since the count of entries on disk below is
  // taken for every template.
  const auto user = ListOrEmpty(*mem.store, Layer::kUser);
  const auto project = ListOrEmpty(*mem.store, Layer::kProject);
  std::string out = "loaded templates (extractor priority order):\n\n";
  for (const auto& t : *set) {
    out += fmt::format("  {:<15} [{}]\n", t.name, t.layer);
    out += fmt::format("    {}\n", t.description);
    out += t.min_confidence != 0 ? fmt::format("    min_confidence:  {:.2f}\n", t.min_confidence)
                                 : std::string("    min_confidence:  default (0.5)\n");
    out += t.expires_days < 1 ? std::string("    expires_days:    permanent\n")
                              : fmt::format("    expires_days:    {}\n", t.expires_days);
    if (t.always_on) {
      out += "    trigger:         always on\n";
    } else if (t.fallback) {
      out += "    trigger:         fallback (no other match)\n";
    } else {
      out += fmt::format("    trigger:         keywords (min_match={})\n", t.min_match);
    }
    const auto& layer = t.layer == "project" ? project : user;
    // Entries are tied to a template by name prefix alone. The underscore keeps template "note"
    // from counting "notes_1", but "note_a_1" counts for both "note" and a template named
    // "note_a".
    const std::string prefix = t.name + "_";
    const auto n = std::count_if(layer.begin(), layer.end(),
                                 [&](const Memory& m) { return m.name.compare(0, prefix.size(), prefix) == 0; });
    out += fmt::format("    entries on disk: {}\n", n);
    out += "    source:          " + t.source + "\n\n";
  }
  return Out(Fenced(out));
}

// Pairs an assistant message with the last user message before it and returns the submitted and
// skipped counts. For user A, assistant B, assistant C, the pair A/B is offered and C is skipped,
// as pending was cleared. Two user messages in a row leave the later one pending, even when its
// text is empty.
std::pair<int, int> ReplaySnapshot(memory::ExtractionService* ext, const std::vector<llm::Message>& messages) {
  int submitted = 0, skipped = 0;
  std::string pending;
  for (const auto& m : messages) {
    if (m.role == llm::kRoleUser) {
      pending = FlattenLLMText(m);
    } else if (m.role == llm::kRoleAssistant) {
      const std::string reply = FlattenLLMText(m);
      // The order matters: the texts and the null service are tested before QueueExtraction, which
      // has the side effect. A false result from it counts as skipped too.
      if (!pending.empty() && !reply.empty() && ext && ext->QueueExtraction(pending, reply)) {
        ++submitted;
      } else {
        ++skipped;
      }
      pending.clear();
    }
  }
  return {submitted, skipped};
}

// Works on the sessions of the handler's working directory. Without an argument it lists them and
// queues nothing; otherwise it settles the ids first and then replays them one by one.
Result Reextract(const Handler& h, const memory::MemoryServices& mem, const std::string& arg) {
  if (!h.sessions) return Out("[error] session store not available — cannot reextract");
  auto list = h.sessions->List(h.WorkingDir());
  if (!list) return Out("[error] /memory reextract: " + list.error().Text());
  if (list->empty()) return Out("(no sessions for this project)");
  if (arg.empty()) {
    const auto now = Clock::now();
    std::string out = "Pick a session to re-extract:\n";
    for (const auto& s : *list) {
      out += fmt::format("  {}  {}  {} msgs\n", s.meta.session_id, HumanizeAge(now - s.meta.updated_at), s.message_count);
    }
    out += "\nUsage: /memory reextract <session_id> | --all";
    return Out(out);
  }
  std::vector<std::string> chosen;
  if (arg == "--all" || arg == "all") {
    for (const auto& s : *list) chosen.push_back(s.meta.session_id);
  } else {
    IDMatch m = MatchSessionID(*list, arg);
    if (m.ids.empty()) return Out(fmt::format("[error] no session matches {}", textutil::Quote(arg)));
    // An exact match is taken even if other ids match as well. Several inexact matches are listed
    // for the user to choose from, so past this block ids[0] is either exact or the sole match.
    if (!m.exact && m.ids.size() > 1) {
      std::string joined;
      for (size_t i = 0; i < m.ids.size(); ++i) joined += (i ? "\n  " : "") + m.ids[i];
      return Out(Fenced(fmt::format("[ambiguous] {} matches {} sessions:\n  {}", textutil::Quote(arg), m.ids.size(), joined)));
    }
    chosen.push_back(m.ids[0]);
  }
  int submitted = 0, skipped = 0;
  for (const auto& id : chosen) {
    auto snap = h.sessions->Load(h.WorkingDir(), id);
    // A session that cannot be loaded is passed over and adds to neither exchange count; the
    // others are still replayed.
    if (!snap) continue;
    auto [s, k] = ReplaySnapshot(mem.extraction.get(), snap->messages);
    submitted += s;
    skipped += k;
  }
  return Out(fmt::format(
      "[ok] re-extraction queued for {} session(s): {} exchanges submitted, {} skipped (trivial / extractor disabled / "
      "queue full).\nWatch agent logs (memory.extract.*) for progress; results land in /memory list.",
      chosen.size(), submitted, skipped));
}

// An unknown word gives the same empty string as a page without content, so callers that take user
// input must check the word first, as HandleProfile does.
std::string PageOf(const memory::FileStore& store, const std::string& word) {
  if (word == "basic") return store.LoadUserBasic();
  if (word == "rules") return store.LoadUserRules();
  if (word == "relations") return store.LoadUserRelations();
  if (word == "profile") return store.LoadUserProfile();
  return "";
}

std::string ProfileShowAll(const memory::FileStore& store) {
  std::string out;
  for (const char* word : {"basic", "rules", "relations", "profile"}) {
    out += fmt::format("## _user_{}.md\n", word);
    const std::string page = PageOf(store, word);
    out += textutil::TrimSpace(page).empty() ? std::string("(empty — run /profile resynth)\n\n") : Fenced(page) + "\n\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// "show  my note" gives {"show", "my note"}: the rest keeps its inner blanks, so names containing
// blanks reach show and delete whole. A tab does not separate, so "list\tuser" stays one word and
// is answered as an unknown subcommand.
std::pair<std::string, std::string> SplitArg(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return {"", ""};
  const size_t sp = t.find(' ');
  if (sp == std::string::npos) return {t, ""};
  return {t.substr(0, sp), Trim(std::string_view(t).substr(sp + 1))};
}

// The limits are tested in rising order and the units truncate: 90 minutes gives "1h" and 47 hours
// gives 47 / 24 = "1d". The negative case must come first, or it would fall under "<1m".
std::string HumanizeAgeShort(Clock::duration d) {
  using namespace std::chrono;
  if (d < Clock::duration::zero()) return "0";
  if (d < minutes(1)) return "<1m";
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}h", duration_cast<hours>(d).count());
  return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
}

std::string OneLineText(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Compares with the last character written, not the last one read, so a run of any length
    // shrinks to one blank: "a\n\n b" becomes "a" plus three blanks and then "a b".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return Trim(out);
}

// A message without text blocks, such as one with tool calls alone, gives an empty string, which
// ReplaySnapshot relies on to skip it. Blocks are joined as they are, so blanks at their inner
// edges remain.
std::string FlattenLLMText(const llm::Message& m) {
  std::string out;
  for (const auto& b : m.content) {
    if (b.type != llm::kBlockText || textutil::TrimSpace(b.text).empty()) continue;
    if (!out.empty()) out += ' ';
    out += b.text;
  }
  return Trim(out);
}

Result HandleMemory(const Handler& h, const memory::MemoryServices* mem, const std::string& arg) {
  if (!h.agent) return Out(kNoAgent);
  // The subcommands dereference the store freely after this test; a new one needs no check for it,
  // but must still allow for a null extraction service.
  if (!mem || !mem->store) return Out(kNoMemory);
  auto [word, rest] = SplitArg(arg);
  if (word.empty() || word == "stats") return Stats(*mem->store);
  if (word == "list" || word == "ls") return MemoryList(*mem->store, rest);
  if (word == "show" || word == "cat") {
    if (rest.empty()) return Out("[error] /memory show <name>");
    return Show(*mem->store, rest);
  }
  if (word == "delete" || word == "rm") {
    if (rest.empty()) return Out("[error] /memory delete <name>");
    return Delete(*mem, rest);
  }
  if (word == "clean" || word == "prune") return Clean(*mem);
  if (word == "templates" || word == "tpl") return Templates(*mem);
  if (word == "reextract") return Reextract(h, *mem, rest);
  return Out(fmt::format("[error] unknown subcommand {} (use stats|list|show|delete|clean|templates|reextract)",
                         textutil::Quote(word)));
}

Result HandleProfile(const Handler& h, const memory::MemoryServices* mem, const std::string& arg) {
  if (!h.agent) return Out(kNoAgent);
  if (!mem || !mem->store) return Out(kNoMemory);
  const auto word = SplitArg(arg).first;
  if (word.empty()) return Out(ProfileShowAll(*mem->store));
  // The word is checked before PageOf is called, since PageOf's empty answer for an unknown word
  // would otherwise be reported as a page not generated yet.
  if (word == "basic" || word == "rules" || word == "relations" || word == "profile") {
    const std::string page = PageOf(*mem->store, word);
    if (textutil::TrimSpace(page).empty()) {
      return Out(fmt::format("[empty] _user_{}.md not generated yet — try /profile resynth", word));
    }
    return Out(Fenced(page));
  }
  if (word == "resynth" || word == "rebuild" || word == "refresh") {
    // Starts as a failure that stands when there is no extraction service, so both ways of failing
    // share the error answer below.
    errs::Status done = errs::Fail(errs::Error::New(errs::Kind::kConfig, "agent.ResynthesizeUserPages",
                                                    "memory extractor LLM/model not configured — synth disabled"));
    if (mem->extraction) {
      // The limit is set on top of the handler's context, so the rebuild ends after 240 seconds or
      // as soon as the handler is cancelled, whichever comes first.
      auto [ctx, cancel] = kit::WithTimeout(h.ctx, std::chrono::seconds(240));
      done = mem->extraction->ResynthesizeUserPages(ctx);
      cancel();
    }
    if (!done) return Out("[error] resynth failed: " + done.error().Text());
    // The pages are read back from the store after the rebuild, so the answer shows what is stored
    // now.
    return Out("[ok] all 4 user pages regenerated:\n\n" + ProfileShowAll(*mem->store));
  }
  return Out(fmt::format("[error] unknown subcommand {} (use: <empty> | basic | rules | relations | profile | resynth)",
                         textutil::Quote(word)));
}

}  // namespace internal

void BindMemoryServices(Services& services, std::shared_ptr<memory::MemoryServices> mem) {
  // Both closures capture the shared pointer by value, which keeps the services alive as long as
  // either is installed; the handlers get a bare pointer valid for the call. A null mem skips the
  // wait and is answered with kNoMemory.
  services.memory = [mem](const Handler& h, const std::string& arg) {
    if (mem) mem->WaitTidied();
    return internal::HandleMemory(h, mem.get(), arg);
  };
  services.profile = [mem](const Handler& h, const std::string& arg) {
    if (mem) mem->WaitTidied();
    return internal::HandleProfile(h, mem.get(), arg);
  };
}

}  // namespace pelmo::slash
