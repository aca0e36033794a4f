/*
 * Turns configured provider entries into clients through a process-wide, lock-guarded table of
 * factories. NewRegistry looks up the factory for an entry's type, runs it through Build, and
 * stores either the client or the error under the entry's key. Problems with one entry thus
 * surface later, when Get is asked for that key. The table is locked only while it is read or
 * changed, not while a factory runs.
 */
#include "pkg/llm/registry.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/textutil/quote.h"

namespace pelmo::llm {
namespace {

// The transparent std::less<> lets find take a string_view without building a string.
struct FactoryTable {
  std::shared_mutex mu;
  std::map<std::string, Factory, std::less<>> factories;
};

// Built on first use, so registration from any start-up code finds it ready.
FactoryTable& Table() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static FactoryTable table;
  return table;
}

// Runs the factory, turning every way it can fail into an error value.
errs::Result<std::shared_ptr<Client>> Build(const Factory& factory, const config::ProviderConfig& entry) {
  errs::Result<std::shared_ptr<Client>> built;
  try {
    // An empty Factory ends up in the handler below too, since calling it throws
    // std::bad_function_call.
    built = factory(entry);
  } catch (const std::exception& e) {
    built = errs::Fail(errs::Error::Plain(e.what()));
  } catch (...) {
    built = errs::Fail(errs::Error::Plain("provider factory failed"));
  }
  // A null client counts as a failure, which keeps the rule that a registry entry holds either a
  // client or an error.
  if (built && !*built) built = errs::Fail(errs::Error::Plain("provider factory returned no client"));
  if (!built) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kConfig, "llm.NewRegistry", built.error(),
                                        fmt::format("init provider {}", textutil::Quote(entry.name))));
  }
  return built;
}

}  // namespace

void RegisterFactory(std::string type, Factory factory) {
  FactoryTable& t = Table();
  std::unique_lock lock(t.mu);
  t.factories.insert_or_assign(std::move(type), std::move(factory));
}

std::optional<Factory> LookupFactory(std::string_view type) {
  FactoryTable& t = Table();
  std::shared_lock lock(t.mu);
  const auto it = t.factories.find(type);
  if (it == t.factories.end()) return std::nullopt;
  // Returned as a copy made under the lock, so the caller can run it unlocked, and a later
  // replacement in the table does not disturb it.
  return it->second;
}

Registry NewRegistry(const std::vector<config::ProviderConfig>& providers,
                     std::string_view default_provider) {
  Registry reg;
  for (const auto& entry : providers) {
    std::string key = entry.name.empty() ? entry.type : entry.name;
    Registry::Entry slot;
    if (!entry.unusable.empty()) {
      // Never built: a key the program does not know may be a misspelt
      // address, and the credential must not go to the default one.
      slot.err = errs::Error::New(errs::Kind::kConfig, "llm.NewRegistry", entry.unusable);
    } else if (auto factory = LookupFactory(entry.type)) {
      auto built = Build(*factory, entry);
      if (built) {
        slot.client = std::move(*built);
      } else {
        slot.err = std::move(built.error());
      }
    } else {
      slot.err = errs::Error::New(errs::Kind::kConfig, "llm.NewRegistry",
                                  fmt::format("unknown provider type {} for {}", textutil::Quote(entry.type),
                                              textutil::Quote(entry.name)));
    }
    // Replaces the whole slot, so neither a client nor an error of an earlier entry with this key
    // survives.
    reg.entries_.insert_or_assign(std::move(key), std::move(slot));
  }
  reg.default_name_ = std::string(default_provider);
  // Takes the first entry in list order, not in the map's key order, and does so even if that
  // entry failed to build; Get("") then returns its error.
  if (reg.default_name_.empty() && !providers.empty()) {
    const auto& first = providers.front();
    reg.default_name_ = first.name.empty() ? first.type : first.name;
  }
  return reg;
}

errs::Result<std::shared_ptr<Client>> Registry::Get(std::string_view name) const {
  const std::string_view key = name.empty() ? std::string_view(default_name_) : name;
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return errs::Fail(errs::Error::New(errs::Kind::kConfig, "llm.Registry.Get",
                                       fmt::format("provider {} not registered", textutil::Quote(key))));
  }
  if (it->second.err) return errs::Fail(*it->second.err);
  return it->second.client;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& [key, entry] : entries_) {
    // Failed entries have a null client and are left out here; Failures lists them.
    if (entry.client) out.push_back(key);
  }
  return out;
}

std::vector<ProviderFailure> Registry::Failures() const {
  std::vector<ProviderFailure> out;
  for (const auto& [key, entry] : entries_) {
    if (entry.err) out.push_back(ProviderFailure{key, *entry.err});
  }
  return out;
}

}  // namespace pelmo::llm
