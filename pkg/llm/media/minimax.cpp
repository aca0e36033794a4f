// MiniMax: image generation answered with URLs to download (the size sent as
// the nearest of eight aspect ratios) and speech answered as hexadecimal
// text; both can fail inside a 2xx answer through "base_resp".
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/llm/media/vendor_http.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/log/log.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::media {
namespace {

using internal::Is2xx;
using internal::VendorClient;
using json = nlohmann::json;

constexpr std::string_view kEndpoint = "https://api.minimax.io";
constexpr int64_t kDefaultTimeoutSeconds = 60;

// Code 0 means success. It is also the default, so an answer without a readable status counts as
// successful and is judged by its data.
struct BaseResp {
  int64_t code = 0;
  std::string msg;
};

BaseResp ReadBaseResp(const json& j) {
  BaseResp out;
  auto it = j.find("base_resp");
  if (it == j.end() || !it->is_object()) return out;
  if (auto c = it->find("status_code"); c != it->end() && c->is_number()) out.code = c->get<int64_t>();
  if (auto m = it->find("status_msg"); m != it->end() && m->is_string()) out.msg = m->get<std::string>();
  return out;
}

// Gives null for a non-object as well as for a missing key, so lookups can be chained on answers
// of any shape. The pointer refers into j and is valid only while j lives unchanged.
const json* Member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

errs::Result<json> Decode(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errs::Fail("invalid JSON object");
  return j;
}

// Accepts a whole decimal number with space around it: " 1024 " gives 1024, while "12px" is
// refused because strtoll stops before the end. Negative numbers and zero pass here; the caller
// refuses them.
bool ParseSide(std::string_view s, int64_t* out) {
  s = textutil::TrimSpace(s);
  // Needed because strtoll consumes nothing from an empty text, which would pass the end check
  // below as 0.
  if (s.empty()) return false;
  // strtoll needs a terminated string, which a string_view does not promise.
  std::string text(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// Turns two digits into one byte, in either letter case: "4a" gives 4 << 4 | 10 = 74, the letter
// J. An odd length or a character that is not a hex digit fails the whole text.
errs::Result<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return errs::Fail("encoding/hex: odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair. The cast to unsigned char keeps bytes above
      // 0x7F from showing as negative numbers.
      const char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return errs::Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                    std::string(1, bad)));
    }
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

class ImageGen : public ImageGenProvider {
 public:
  ImageGen(VendorClient c, std::string model) : c_(std::move(c)), model_(std::move(model)) {}
  std::string Name() const override { return "minimax"; }

  // Needs one request for the URLs and one download per image. The first failure ends the call, so
  // images already fetched are dropped with it.
  errs::Result<ImageGenResponse> Generate(const kit::Context& ctx, const ImageGenRequest& req) override {
    if (internal::Blank(req.prompt)) return errs::Fail("minimax image: prompt required");
    json body = {{"model", model_}, {"prompt", req.prompt}, {"n", req.n < 1 ? 1 : req.n}};
    // The field is left out when the size is empty or unreadable, so a bad size does not fail the
    // call.
    if (std::string ratio = MiniMaxAspectRatio(req.size); !ratio.empty()) body["aspect_ratio"] = ratio;
    auto resp = internal::Send(ctx, c_, c_.PostJSON("/v1/image_generation",
                                             body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!resp) return errs::Fail(errs::Error::Wrap("minimax image", resp.error()));
    if (!Is2xx(resp->status)) {
      return errs::Fail(fmt::format("minimax image: status={} body={}", resp->status, c_.Quote(resp->body)));
    }
    auto ans = Decode(resp->body);
    if (!ans) {
      return errs::Fail(fmt::format("minimax image: decode: {} (body={})", ans.error().Text(), c_.Quote(resp->body)));
    }
    // Must come before the URLs are read: a refusal inside a 2xx answer would otherwise be
    // reported as empty image_urls, without the vendor's reason.
    if (BaseResp br = ReadBaseResp(*ans); br.code != 0) {
      return errs::Fail(fmt::format("minimax image: status_code={} msg={}", br.code, br.msg));
    }
    std::vector<std::string> urls;
    if (const json* data = Member(*ans, "data")) {
      if (const json* list = Member(*data, "image_urls"); list && list->is_array()) {
        // An entry that is not a string becomes "", so it keeps its place and goes through the
        // download loop instead of being skipped silently.
        for (const auto& u : *list) urls.push_back(u.is_string() ? u.get<std::string>() : "");
      }
    }
    if (urls.empty()) return errs::Fail("minimax image: empty image_urls");
    ImageGenResponse out;
    for (const auto& url : urls) {
      auto got = internal::Get(ctx, c_, url);
      if (!got) return errs::Fail(errs::Error::Wrap(fmt::format("minimax image: download {}", url), got.error()));
      if (!Is2xx(got->status)) return errs::Fail(fmt::format("minimax image: download status={}", got->status));
      // Tells the format by the first four bytes of the PNG signature; everything else is labelled
      // jpeg. This has to be worked out before the next line moves the body away.
      const bool png = got->body.size() >= 4 && got->body.compare(0, 4, "\x89PNG") == 0;
      out.images.push_back(ImageResult{url, std::move(got->body), png ? "png" : "jpeg"});
    }
    log::Debug(ctx, "minimax.image.ok", "model", model_, "n", static_cast<int64_t>(out.images.size()));
    return out;
  }

 private:
  VendorClient c_;
  std::string model_;
};

class TTS : public TTSProvider {
 public:
  TTS(VendorClient c, std::string model, std::string voice, std::string format)
      : c_(std::move(c)), model_(std::move(model)), voice_(std::move(voice)), format_(std::move(format)) {}
  std::string Name() const override { return "minimax"; }

  errs::Result<TTSResponse> Synthesize(const kit::Context& ctx, const TTSRequest& req) override {
    if (internal::Blank(req.text)) return errs::Fail("minimax tts: text required");
    const std::string voice = req.voice.empty() ? voice_ : req.voice;
    // The configured format was already normalised in NewMiniMaxTTS, so only the request's own
    // needs it here.
    const std::string format = req.format.empty() ? format_ : internal::LowerTrim(req.format);
    // Speed and sample rate are fixed, as TTSRequest has no field for either.
    json body = {{"model", model_},
                 {"text", req.text},
                 {"voice_setting", {{"voice_id", voice}, {"speed", 1.0}}},
                 {"audio_setting", {{"format", format}, {"sample_rate", 32000}}}};
    auto resp = internal::Send(ctx, c_, c_.PostJSON("/v1/t2a_v2", body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!resp) return errs::Fail(errs::Error::Wrap("minimax tts", resp.error()));
    if (!Is2xx(resp->status)) {
      return errs::Fail(fmt::format("minimax tts: status={} body={}", resp->status, c_.Quote(resp->body)));
    }
    auto ans = Decode(resp->body);
    if (!ans) {
      return errs::Fail(fmt::format("minimax tts: decode: {} (body={})", ans.error().Text(), c_.Quote(resp->body)));
    }
    if (BaseResp br = ReadBaseResp(*ans); br.code != 0) {
      return errs::Fail(fmt::format("minimax tts: status_code={} msg={}", br.code, br.msg));
    }
    // Stays empty when "data" or "audio" is missing or has the wrong type, so a single check below
    // covers each of these cases.
    std::string hex;
    if (const json* data = Member(*ans, "data")) {
      if (const json* a = Member(*data, "audio"); a && a->is_string()) hex = a->get<std::string>();
    }
    if (hex.empty()) return errs::Fail("minimax tts: empty data.audio");
    auto audio = DecodeHex(hex);
    if (!audio) return errs::Fail(errs::Error::Wrap("minimax tts: hex decode", audio.error()));
    log::Debug(ctx, "minimax.tts.ok", "model", model_, "voice", voice, "format", format, "bytes",
               static_cast<int64_t>(audio->size()));
    // The audio came inside the answer, so no download follows. The format is the one requested,
    // not one read from the bytes.
    return TTSResponse{std::move(*audio), format};
  }

 private:
  VendorClient c_;
  std::string model_, voice_, format_;
};

}  // namespace

// Picks the label whose ratio has the smallest absolute difference from width / height. "1000x700"
// gives about 1.429, which is 0.095 from 4:3 and 0.071 from 3:2, so the result is "3:2". Extreme
// sizes end at the outermost entries: "3000x1000" gives "21:9" and "100x1000" gives "9:16". An
// unreadable size gives "".
std::string MiniMaxAspectRatio(const std::string& size) {
  if (size.empty()) return "";
  // Splits at the first lowercase x. In "1x2x3" the second side is then "2x3", which ParseSide
  // refuses.
  const size_t x = size.find('x');
  if (x == std::string::npos) return "";
  int64_t w = 0, h = 0;
  if (!ParseSide(std::string_view(size).substr(0, x), &w) || !ParseSide(std::string_view(size).substr(x + 1), &h)) {
    return "";
  }
  // Keeps zero out of the division below and negative sides out of the comparison.
  if (w <= 0 || h <= 0) return "";
  const double r = static_cast<double>(w) / static_cast<double>(h);
  static const struct {
    const char* label;
    double ratio;
  } kTable[] = {{"1:1", 1.0},          {"16:9", 16.0 / 9.0}, {"9:16", 9.0 / 16.0}, {"4:3", 4.0 / 3.0},
                {"3:4", 3.0 / 4.0},    {"3:2", 3.0 / 2.0},   {"2:3", 2.0 / 3.0},   {"21:9", 21.0 / 9.0}};
  const char* best = kTable[0].label;
  // The search starts from the first entry, so best has a label even when no other entry is
  // nearer.
  double dist = std::fabs(r - kTable[0].ratio);
  for (const auto& e : kTable) {
    if (const double d = std::fabs(r - e.ratio); d < dist) {  // ties keep the earlier entry
      best = e.label;
      dist = d;
    }
  }
  return best;
}

namespace internal {

// A failure to make the client is returned as it is; only the model has a default to settle here.
errs::Result<std::shared_ptr<ImageGenProvider>> NewMiniMaxImageGen(const ProviderCfg& cfg) {
  auto c = VendorClient::Make("minimax", cfg, kEndpoint, kDefaultTimeoutSeconds);
  if (!c) return errs::Fail(c.error());
  return std::make_shared<ImageGen>(std::move(*c), OrDefault(cfg.model, "image-01"));
}

errs::Result<std::shared_ptr<TTSProvider>> NewMiniMaxTTS(const ProviderCfg& cfg) {
  auto c = VendorClient::Make("minimax", cfg, kEndpoint, kDefaultTimeoutSeconds);
  if (!c) return errs::Fail(c.error());
  // Normalised before the empty check, so a format that is empty after trimming also becomes
  // "mp3".
  std::string format = LowerTrim(cfg.format);
  if (format.empty()) format = "mp3";
  return std::make_shared<TTS>(std::move(*c), OrDefault(cfg.model, "speech-02-turbo"),
                               OrDefault(cfg.voice, "female-tianmei"), std::move(format));
}

}  // namespace internal
}  // namespace pelmo::media
