// OpenAI images and audio: synchronous generation and editing (images inline
// as Base64, else as addresses to download; edits sent as a multipart form)
// and speech whose answer body is the audio file itself.
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/llm/media/openai_scan.h"
#include "pkg/llm/media/vendor_http.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/log/log.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::media {
namespace {

using internal::Is2xx;
using internal::VendorClient;
using json = nlohmann::json;

constexpr std::string_view kEndpoint = "https://api.openai.com";
constexpr int64_t kDefaultTimeoutSeconds = 60;
constexpr int64_t kTTSMaxChars = 4096;

// Every request path starts with "/v1/", so a base written with or without
// it reaches the same address.
errs::Result<VendorClient> MakeClient(const ProviderCfg& cfg) {
  auto c = VendorClient::Make("openai", cfg, kEndpoint, kDefaultTimeoutSeconds);
  if (!c) return c;
  // The size check comes first because size() - 3 would wrap around on a shorter base and compare
  // would throw. Only an exact ending is cut: "host/v1", 7 characters, shrinks to "host", 4.
  if (c->base_url.size() >= 3 && c->base_url.compare(c->base_url.size() - 3, 3, "/v1") == 0) {
    c->base_url.resize(c->base_url.size() - 3);
  }
  return c;
}

// "<op>: status=%d code=%s message=%s" from the vendor's error object, else
// "<op>: status=%d body=%s".
std::string StatusError(const VendorClient& c, std::string_view op, const httpclient::Response& resp) {
  // With exceptions off, a body that is not JSON parses to a discarded value; is_object() is then
  // false and the raw body is reported instead.
  json j = json::parse(resp.body, nullptr, false);
  if (j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      // The json() default makes value() hand back a json, whatever type the member has. Asking
      // for a string directly would throw when the vendor sends null or a number, so such a code
      // or message becomes "" here.
      std::string message = e->value("message", json()).is_string() ? (*e)["message"].get<std::string>() : "";
      std::string code = e->value("code", json()).is_string() ? (*e)["code"].get<std::string>() : "";
      if (!message.empty()) {
        return fmt::format("{}: status={} code={} message={}", op, resp.status, code, c.Quote(message));
      }
    }
  }
  // Also reached when there is an error object but its message is missing, empty or not a string.
  return fmt::format("{}: status={} body={}", op, resp.status, c.Quote(resp.body));
}

// The images of a 2xx generation or edit answer, each decoded straight out
// of the body; the body is released once they are.
errs::Result<ImageGenResponse> ReadImages(const kit::Context& ctx, const VendorClient& c, std::string_view op,
                                          std::string&& body) {
  // The entries are views into body, so body must stay untouched until the loop below has decoded
  // or copied what it needs.
  auto scan = internal::ScanImageData(body);
  if (!scan) return errs::Fail(fmt::format("{}: decode: invalid JSON object (body={})", op, c.Quote(body)));
  // The scanner records only objects, so a missing "data", an empty array and one like [null] all
  // end here.
  if (scan->entries.empty()) return errs::Fail(fmt::format("{}: empty data array", op));
  ImageGenResponse out;
  // One slot for each entry, under the same index as out.images. A slot left empty means that
  // image was decoded inline and needs no download.
  std::vector<std::string> urls(scan->entries.size());
  for (size_t k = 0; k < scan->entries.size(); ++k) {
    const internal::ImageDataEntry& entry = scan->entries[k];
    // Inline data wins when an entry carries both members; its url is then not fetched.
    if (!entry.b64.empty()) {
      // Escapes are expanded into a temporary copy only when the scanner saw one; otherwise the
      // decoder reads straight from body.
      auto bytes = entry.b64_escaped ? textutil::DecodeBase64(internal::UnescapeJSONString(entry.b64, true))
                                     : textutil::DecodeBase64(entry.b64);
      if (!bytes) return errs::Fail(errs::Error::Wrap(fmt::format("{}: b64 decode", op), bytes.error()));
      out.images.push_back(ImageResult{"", std::move(*bytes), "png"});
    } else if (!entry.url.empty()) {
      urls[k] = internal::UnescapeJSONString(entry.url, entry.url_escaped);
      // The empty result holds the place, so order survives the second loop. With entries inline,
      // url, inline, images[1] stays blank until its download fills it.
      out.images.push_back(ImageResult{});
    } else {
      return errs::Fail(fmt::format("{}: data entry has neither b64_json nor url", op));
    }
  }
  // Swapping with an empty temporary gives the buffer up, where clear() could keep its capacity.
  // The views in scan dangle from here on; urls holds its own copies.
  std::string().swap(body);
  // Downloads after the body is gone, so it is never held beside them.
  for (size_t k = 0; k < urls.size(); ++k) {
    if (urls[k].empty()) continue;
    // Downloads run one after another, and the first failure fails the whole call, dropping images
    // already gathered.
    auto got = internal::Get(ctx, c, urls[k]);
    if (!got) return errs::Fail(errs::Error::Wrap(fmt::format("{}: download {}", op, urls[k]), got.error()));
    // An error page is not an image.
    if (!Is2xx(got->status)) return errs::Fail(fmt::format("{}: download status={}", op, got->status));
    out.images[k] = ImageResult{"", std::move(got->body), "png"};
  }
  return out;
}

// Generates images from a prompt with one JSON POST. The prompt is checked before anything is
// sent, and the answer goes through ReadImages, which ImageEdit uses too.
class ImageGen : public ImageGenProvider {
 public:
  ImageGen(VendorClient c, std::string model) : c_(std::move(c)), model_(std::move(model)) {}
  std::string Name() const override { return "openai"; }

  errs::Result<ImageGenResponse> Generate(const kit::Context& ctx, const ImageGenRequest& req) override {
    if (internal::Blank(req.prompt)) return errs::Fail("openai image: prompt required");
    int64_t n = req.n < 1 ? 1 : req.n;
    // This model takes one image per request, so asking for 4 sends n=1 and logs the change rather
    // than failing. The name must match exactly; other models get the count as asked, with values
    // below 1 raised to 1.
    if (model_ == "dall-e-3" && req.n > 1) {
      n = 1;
      log::Debug(ctx, "openai.image.n_clamped", "model", model_, "requested", req.n, "clamped", int64_t{1});
    }
    json body = {{"model", model_},
                 {"prompt", req.prompt},
                 {"n", n},
                 {"size", req.size.empty() ? std::string("1024x1024") : req.size},
                 {"response_format", "b64_json"}};
    // The prompt is the caller's text and may hold invalid UTF-8, on which a plain dump() throws.
    // The replace handler writes U+FFFD for the bad bytes instead.
    auto resp = internal::Send(ctx, c_, c_.PostJSON("/v1/images/generations",
                                             body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!resp) return errs::Fail(errs::Error::Wrap("openai image", resp.error()));
    if (!Is2xx(resp->status)) return errs::Fail(StatusError(c_, "openai image", *resp));
    // ReadImages takes an rvalue reference, so it works on resp's own string and can free that
    // memory while resp is still alive.
    auto out = ReadImages(ctx, c_, "openai image", std::move(resp->body));
    if (out) log::Debug(ctx, "openai.image.ok", "model", model_, "n", static_cast<int64_t>(out->images.size()));
    return out;
  }

 private:
  VendorClient c_;
  std::string model_;
};

// Edits reference images under a prompt. The request is a multipart form, so the image bytes go
// out as they are, without Base64 or JSON escaping; the answer is read as for ImageGen.
class ImageEdit : public ImageEditProvider {
 public:
  ImageEdit(VendorClient c, std::string model) : c_(std::move(c)), model_(std::move(model)) {}
  std::string Name() const override { return "openai"; }

  errs::Result<ImageGenResponse> Edit(const kit::Context& ctx, const ImageEditRequest& req) override {
    if (internal::Blank(req.prompt)) return errs::Fail("openai image_edit: prompt required");
    if (req.images.empty()) return errs::Fail("openai image_edit: at least 1 reference image required");
    httpclient::Request r = c_.Authorized("POST", "/v1/images/edits");
    auto field = [&](std::string name, std::string value) {
      r.form.push_back(httpclient::FormPart{std::move(name), std::move(value)});
    };
    field("model", model_);
    field("prompt", req.prompt);
    field("size", req.size.empty() ? std::string("1024x1024") : req.size);
    field("n", std::to_string(req.n < 1 ? 1 : req.n));
    field("response_format", "b64_json");
    if (!internal::Blank(req.negative_prompt)) field("negative_prompt", req.negative_prompt);
    // Each reference becomes its own part under the same field name. Two images give
    // reference_1.png and reference_2.png, in the order of the request.
    for (size_t i = 0; i < req.images.size(); ++i) {
      r.form.push_back(httpclient::FormPart{"image", req.images[i], fmt::format("reference_{}.png", i + 1),
                                            "application/octet-stream"});
    }
    auto resp = internal::Send(ctx, c_, r);
    if (!resp) return errs::Fail(errs::Error::Wrap("openai image_edit", resp.error()));
    if (!Is2xx(resp->status)) return errs::Fail(StatusError(c_, "openai image_edit", *resp));
    auto out = ReadImages(ctx, c_, "openai image_edit", std::move(resp->body));
    if (out) {
      log::Debug(ctx, "openai.image_edit.ok", "model", model_, "refs", static_cast<int64_t>(req.images.size()), "n",
                 static_cast<int64_t>(out->images.size()));
    }
    return out;
  }

 private:
  VendorClient c_;
  std::string model_;
};

// Turns text into speech. The voice and format given at construction are defaults that a request
// may override; a successful answer's body is passed on undecoded.
class TTS : public TTSProvider {
 public:
  TTS(VendorClient c, std::string model, std::string voice, std::string format)
      : c_(std::move(c)), model_(std::move(model)), voice_(std::move(voice)), format_(std::move(format)) {}
  std::string Name() const override { return "openai"; }

  errs::Result<TTSResponse> Synthesize(const kit::Context& ctx, const TTSRequest& req) override {
    if (internal::Blank(req.text)) return errs::Fail("openai tts: text required");
    // The cap applies to characters, not bytes: 4096 three-byte characters take 12288 bytes and
    // still pass, while 4097 ASCII letters are refused before any request goes out.
    const int64_t chars = static_cast<int64_t>(textutil::RuneCount(req.text));
    if (chars > kTTSMaxChars) {
      return errs::Fail(fmt::format("openai tts: text length {} exceeds 4096-char cap; split the input", chars));
    }
    const std::string voice = req.voice.empty() ? voice_ : req.voice;
    // format_ already went through LowerTrim in NewOpenAITTS, so only the request's own value
    // needs it here.
    const std::string format = req.format.empty() ? format_ : internal::LowerTrim(req.format);
    json body = {{"model", model_}, {"voice", voice}, {"input", req.text}, {"response_format", format}};
    auto resp = internal::Send(ctx, c_, c_.PostJSON("/v1/audio/speech",
                                             body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!resp) return errs::Fail(errs::Error::Wrap("openai tts", resp.error()));
    if (!Is2xx(resp->status)) return errs::Fail(StatusError(c_, "openai tts", *resp));
    // A 2xx answer without bytes is treated as a failure, so success implies non-empty audio.
    if (resp->body.empty()) return errs::Fail("openai tts: empty response body");
    // Must stay ahead of the return, which moves the body away and leaves its size unspecified.
    log::Debug(ctx, "openai.tts.ok", "model", model_, "voice", voice, "format", format, "bytes",
               static_cast<int64_t>(resp->body.size()));
    return TTSResponse{std::move(resp->body), format};
  }

 private:
  VendorClient c_;
  std::string model_, voice_, format_;
};

}  // namespace

namespace internal {

errs::Result<std::shared_ptr<ImageGenProvider>> NewOpenAIImageGen(const ProviderCfg& cfg) {
  auto c = MakeClient(cfg);
  // The error is wrapped anew because MakeClient's result holds a client, not a provider.
  if (!c) return errs::Fail(c.error());
  return std::make_shared<ImageGen>(std::move(*c), OrDefault(cfg.model, "dall-e-3"));
}

errs::Result<std::shared_ptr<ImageEditProvider>> NewOpenAIImageEdit(const ProviderCfg& cfg) {
  auto c = MakeClient(cfg);
  if (!c) return errs::Fail(c.error());
  return std::make_shared<ImageEdit>(std::move(*c), OrDefault(cfg.model, "dall-e-3"));
}

errs::Result<std::shared_ptr<TTSProvider>> NewOpenAITTS(const ProviderCfg& cfg) {
  auto c = MakeClient(cfg);
  if (!c) return errs::Fail(c.error());
  // Normalised before the emptiness test, so a format that LowerTrim reduces to nothing also falls
  // back to mp3.
  std::string format = LowerTrim(cfg.format);
  if (format.empty()) format = "mp3";
  return std::make_shared<TTS>(std::move(*c), OrDefault(cfg.model, "tts-1"), OrDefault(cfg.voice, "alloy"),
                               std::move(format));
}

}  // namespace internal
}  // namespace pelmo::media
