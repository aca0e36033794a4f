// What the agent needs of an image or speech vendor (image generation, image
// editing, text to speech), and the process-wide tables of provider factories
// from which each session builds its media providers by name.
//
// Vendor packages register their factories while the program starts; the
// composition root builds at most one provider of each kind per session.
// Providers hold no state that changes after construction and may serve
// several calls at once. A call gives a response or an error, never both;
// cancelling its context abandons the exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::media {

// The settings a factory receives.
struct ProviderCfg {
  std::string model;     // empty: the provider's default model
  std::string api_key;   // sent as a bearer token
  std::string base_url;  // empty: the vendor's public endpoint
  std::string voice;     // speech only
  std::string format;    // speech only
  int64_t timeout_seconds = 0;  // per HTTP exchange; <= 0: the provider's default
};

struct ImageGenRequest {
  std::string prompt;
  std::string size;  // "WxH"; empty: the provider's default
  int64_t n = 0;     // below 1 counts as 1
};

struct ImageEditRequest {
  std::string prompt;
  std::vector<std::string> images;  // reference images' bytes, in order
  std::string size;
  int64_t n = 0;
  std::string negative_prompt;  // sent only when not blank, where supported
};

struct TTSRequest {
  std::string text;
  std::string voice;   // empty: the provider's own
  std::string format;  // "mp3", "wav", ...; empty: the provider's own
};

struct ImageResult {
  std::string url;     // where it was downloaded from; may be empty
  std::string bytes;   // the encoded image file
  std::string format;  // "png" or "jpeg"; callers treat empty as "png"
};

struct ImageGenResponse {
  std::vector<ImageResult> images;  // in the vendor's order
};

struct TTSResponse {
  std::string audio;
  std::string format;  // file extension; callers treat empty as "mp3"
};

class ImageGenProvider {
 public:
  virtual ~ImageGenProvider() = default;
  virtual errs::Result<ImageGenResponse> Generate(const kit::Context& ctx, const ImageGenRequest& req) = 0;
  virtual std::string Name() const = 0;
};

class ImageEditProvider {
 public:
  virtual ~ImageEditProvider() = default;
  virtual errs::Result<ImageGenResponse> Edit(const kit::Context& ctx, const ImageEditRequest& req) = 0;
  virtual std::string Name() const = 0;
};

class TTSProvider {
 public:
  virtual ~TTSProvider() = default;
  virtual std::string Name() const = 0;
  virtual errs::Result<TTSResponse> Synthesize(const kit::Context& ctx, const TTSRequest& req) = 0;
};

using ImageGenFactory = std::function<errs::Result<std::shared_ptr<ImageGenProvider>>(const ProviderCfg&)>;
using ImageEditFactory = std::function<errs::Result<std::shared_ptr<ImageEditProvider>>(const ProviderCfg&)>;
using TTSFactory = std::function<errs::Result<std::shared_ptr<TTSProvider>>(const ProviderCfg&)>;

// Registration, at start-up only. A name already in that kind's table is a
// programming error: the process stops with
// "media: duplicate <kind> provider registration: <name>".
void RegisterImageGen(const std::string& name, ImageGenFactory factory);
void RegisterImageEdit(const std::string& name, ImageEditFactory factory);
void RegisterTTS(const std::string& name, TTSFactory factory);

// The provider of that exact name (case counts, nothing trimmed), built by its
// factory outside the lock; the factory's error passes unchanged. Unknown:
// "media: unknown <kind> provider %q (registered: <names>)".
errs::Result<std::shared_ptr<ImageGenProvider>> BuildImageGen(const std::string& name, const ProviderCfg& cfg);
errs::Result<std::shared_ptr<ImageEditProvider>> BuildImageEdit(const std::string& name, const ProviderCfg& cfg);
errs::Result<std::shared_ptr<TTSProvider>> BuildTTS(const std::string& name, const ProviderCfg& cfg);

// The registered names of a kind, sorted, joined with ", "; "(none)" when
// empty.
std::string RegisteredImageGen();
std::string RegisteredImageEdit();
std::string RegisteredTTS();

// A vendor's body for an error message: its first 400 bytes (cut on a
// character boundary) and "...(truncated)" when it is longer.
std::string TruncateBody(std::string_view body);

}  // namespace pelmo::media
