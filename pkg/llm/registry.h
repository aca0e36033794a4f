// The process-wide table of provider factories, and Registry: the provider
// clients of one session, built from the configured provider entries.
//
// The program registers one factory per provider type word at start-up,
// before any session is built. Each session build calls NewRegistry with the
// configured `providers` list and `agent.default_provider`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/llm/client.h"

namespace pelmo::llm {

// Builds a client from one provider entry (given by value, every field). A
// failure (a missing API key, say) is returned, never thrown; the returned
// client must not be null on success.
using Factory = std::function<errs::Result<std::shared_ptr<Client>>(config::ProviderConfig)>;

// Puts factory into the table under the type word, replacing any factory
// already there. Safe for concurrent use.
void RegisterFactory(std::string type, Factory factory);

// The factory registered under the type word, if any. Safe for concurrent use.
std::optional<Factory> LookupFactory(std::string_view type);

// A provider entry that could not be built, and why.
struct ProviderFailure {
  std::string key;  // the entry's name, or its type word when the name is empty
  errs::Error error;
};

// The clients of one session by key (the entry's name, or its type word when
// the name is empty) and a default name. Immutable once built: Get is safe
// for concurrent use without a lock. Copies share the clients.
//
// An entry that could not be built (unknown type, factory failure) does not
// spoil the others: its error is kept under its key and returned by Get when
// that provider is asked for, so a session that never uses it is unaffected.
class Registry {
 public:
  // No clients, empty default.
  Registry() = default;

  // The client stored under name, or under the default name when name is
  // empty. Errors: the entry's construction error when it could not be built
  // (op "llm.NewRegistry", kind config); otherwise, when nothing is stored
  // under the key, op "llm.Registry.Get", kind config,
  // "provider %q not registered" naming the key looked up.
  errs::Result<std::shared_ptr<Client>> Get(std::string_view name) const;

  // The default provider name (not checked against the table).
  const std::string& DefaultName() const { return default_name_; }

  // Keys of the usable clients, in key order.
  std::vector<std::string> Names() const;

  // The entries that could not be built, in key order; front ends may warn
  // about them at start-up.
  std::vector<ProviderFailure> Failures() const;

 private:
  friend Registry NewRegistry(const std::vector<config::ProviderConfig>&, std::string_view);

  struct Entry {
    std::shared_ptr<Client> client;  // null exactly when err is set
    std::optional<errs::Error> err;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::string default_name_;
};

// Builds one client per entry, in list order, through the factory of the
// entry's type; a later entry with the same key replaces the earlier one
// (its client or its failure). The default name is default_provider, or when
// that is empty the key of the first entry. Failures of single entries are
// kept in the registry (see Registry) and never fail the whole build:
//   an entry marked unusable (an unknown key in it): op "llm.NewRegistry",
//     kind config, its ProviderConfig::unusable text;
//   no factory for the type: op "llm.NewRegistry", kind config,
//     "unknown provider type %q for %q" (type word, entry name);
//   the factory failed: op "llm.NewRegistry", kind config,
//     "init provider %q" (entry name) wrapping the factory's error.
Registry NewRegistry(const std::vector<config::ProviderConfig>& providers,
                     std::string_view default_provider);

}  // namespace pelmo::llm
