/*
 * Turns embedding settings into a client through a locked, process-wide map from provider type to
 * factory. New settles the type name, gets a copy of the factory from LookupFactory and calls it,
 * so a type has to be registered before New asks for it. CosineSim stands apart and touches no
 * shared state.
 */
#include "pkg/embedding/embedding.h"

#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/textutil/quote.h"

namespace pelmo::embedding {
namespace {

struct Table {
  // Guards factories: lookups share the lock, registration takes it alone. std::less<> lets find()
  // take a string_view without building a string.
  std::shared_mutex mu;
  std::map<std::string, Factory, std::less<>> factories;
};

// Built on first use, so registering from another file's static initializer cannot reach an
// unconstructed table.
Table& Factories() {
  static Table t;
  return t;
}

}  // namespace

void RegisterFactory(const std::string& type, Factory factory) {
  std::unique_lock lock(Factories().mu);
  Factories().factories[type] = std::move(factory);
}

std::optional<Factory> LookupFactory(std::string_view type) {
  std::shared_lock lock(Factories().mu);
  auto it = Factories().factories.find(type);
  if (it == Factories().factories.end()) return std::nullopt;
  // Returns a copy, so New runs the factory after the lock is released and a factory may itself
  // use the table.
  return it->second;
}

errs::Result<std::shared_ptr<Client>> New(const config::EmbeddingConfig& cfg) {
  if (!cfg.enable) return std::shared_ptr<Client>();
  std::string type = cfg.provider.empty() ? std::string(kDefaultProviderType) : cfg.provider;
  if (auto factory = LookupFactory(type)) return (*factory)(cfg);
  return errs::Fail(errs::Error::New(errs::Kind::kConfig, "embedding.New",
                                     fmt::format("unknown embedding provider type {}", textutil::Quote(type))));
}

float CosineSim(const Vector& a, const Vector& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0 || nb == 0) return 0;
  // For {3, 4} and {4, 3}: dot is 24, na and nb are 25, and 24 / (5 * 5) gives 0.96.
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

}  // namespace pelmo::embedding
