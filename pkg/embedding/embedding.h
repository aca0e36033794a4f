// How long-term memory obtains text embeddings: the Client interface, a
// process-wide table of client factories keyed by provider type, New (which
// picks a factory from the [embedding] settings) and CosineSim.
//
// This build registers no factory: with embedding.enable on, New fails with
// the unknown-type error and memory runs without vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::embedding {

inline constexpr char kDefaultProviderType[] = "openai_compat";

using Vector = std::vector<float>;

// Implementations are safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;
  // Length of the vectors produced.
  virtual int64_t Dim() const = 0;
  // One vector per text, same order.
  virtual errs::Result<std::vector<Vector>> Embed(const kit::Context& ctx, const std::vector<std::string>& texts) = 0;
  // The embedding model's name, stored with every vector.
  virtual std::string Name() const = 0;
  // The provider type the client was made for.
  virtual std::string Type() const = 0;
};

using Factory = std::function<errs::Result<std::shared_ptr<Client>>(const config::EmbeddingConfig&)>;

// Stores the factory under the exact type name, replacing an earlier one.
void RegisterFactory(const std::string& type, Factory factory);
// The factory of that exact name, if any (under the table's read lock).
std::optional<Factory> LookupFactory(std::string_view type);

// enable off: no client and no error. Otherwise the factory of `provider`
// ("openai_compat" when empty) or the config error op "embedding.New",
// "unknown embedding provider type %q".
errs::Result<std::shared_ptr<Client>> New(const config::EmbeddingConfig& cfg);

// Cosine similarity accumulated in double precision; 0 for unequal lengths,
// empty inputs or a zero vector.
float CosineSim(const Vector& a, const Vector& b);

}  // namespace pelmo::embedding
