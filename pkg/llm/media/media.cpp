/*
 * Keeps three process-wide tables that map a provider name to a factory, one each for image
 * generation, image editing and speech. The public functions are thin wrappers that pick a table
 * and hand it to a shared template. Registration takes the one mutex exclusively; building and
 * listing share it. A build copies the factory under the lock and runs it after release.
 */
#include "pkg/llm/media/media.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::media {
namespace {

struct Tables {
  std::shared_mutex mu;  // guards all three tables
  std::map<std::string, ImageGenFactory> image_gen;
  std::map<std::string, ImageEditFactory> image_edit;
  std::map<std::string, TTSFactory> tts;
};

// The tables are created on the first call, which the language makes thread-safe. Registrations
// that run during static initialisation of other sources therefore find them ready.
Tables& T() {
  static Tables tables;
  return tables;
}

template <typename F>
void Register(std::map<std::string, F>& table, std::string_view kind, const std::string& name, F factory) {
  // The lookup and the insertion must happen under one exclusive lock; otherwise two threads could
  // both find the name free.
  std::unique_lock lock(T().mu);
  if (table.count(name)) {
    // A second registration is a wiring bug of the program itself, found
    // at start-up before any front end owns the terminal.
    const std::string message = fmt::format("media: duplicate {} provider registration: {}", kind, name);
    log::Error(kit::Context::Background(), "media.duplicate_registration", "kind", kind, "name", name);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  table.emplace(name, std::move(factory));
}

// Takes no lock itself: the caller must already hold the mutex, and locking a shared_mutex twice
// on one thread is undefined.
template <typename F>
std::string JoinKeys(const std::map<std::string, F>& table) {
  if (table.empty()) return "(none)";
  std::string out;
  for (const auto& [name, _] : table) {  // std::map keeps byte order
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

template <typename P, typename F>
errs::Result<std::shared_ptr<P>> Build(std::map<std::string, F>& table, std::string_view kind,
                                       const std::string& name, const ProviderCfg& cfg) {
  // Declared outside the block so that the copy outlives the lock.
  F factory;
  {
    std::shared_lock lock(T().mu);
    auto it = table.find(name);
    if (it == table.end()) {
      // The message is built while the lock is held, because JoinKeys walks the table.
      return errs::Fail(
          fmt::format("media: unknown {} provider {} (registered: {})", kind, textutil::Quote(name), JoinKeys(table)));
    }
    factory = it->second;
  }
  // Outside the lock: a factory may take its time.
  return factory(cfg);
}

template <typename F>
std::string Registered(const std::map<std::string, F>& table) {
  std::shared_lock lock(T().mu);
  return JoinKeys(table);
}

}  // namespace

void RegisterImageGen(const std::string& name, ImageGenFactory factory) {
  Register(T().image_gen, "image_gen", name, std::move(factory));
}
void RegisterImageEdit(const std::string& name, ImageEditFactory factory) {
  Register(T().image_edit, "image_edit", name, std::move(factory));
}
void RegisterTTS(const std::string& name, TTSFactory factory) { Register(T().tts, "tts", name, std::move(factory)); }

errs::Result<std::shared_ptr<ImageGenProvider>> BuildImageGen(const std::string& name, const ProviderCfg& cfg) {
  return Build<ImageGenProvider>(T().image_gen, "image_gen", name, cfg);
}
errs::Result<std::shared_ptr<ImageEditProvider>> BuildImageEdit(const std::string& name, const ProviderCfg& cfg) {
  return Build<ImageEditProvider>(T().image_edit, "image_edit", name, cfg);
}
errs::Result<std::shared_ptr<TTSProvider>> BuildTTS(const std::string& name, const ProviderCfg& cfg) {
  return Build<TTSProvider>(T().tts, "tts", name, cfg);
}

std::string RegisteredImageGen() { return Registered(T().image_gen); }
std::string RegisteredImageEdit() { return Registered(T().image_edit); }
std::string RegisteredTTS() { return Registered(T().tts); }

std::string TruncateBody(std::string_view body) {
  constexpr size_t kMax = 400;
  // Exactly 400 bytes pass unchanged, while 401 are cut and marked. The kept part can be shorter
  // than 400 when a character spans the limit.
  if (body.size() <= kMax) return std::string(body);
  return textutil::SafeCut(body, kMax) + "...(truncated)";
}

}  // namespace pelmo::media
