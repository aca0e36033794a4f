// Xiaomi MiMo speech: a chat-completions call whose assistant message is the
// text to speak; the audio comes back as Base64 in the first choice.
#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/llm/media/vendor_http.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/log/log.h"
#include "pkg/textutil/base64.h"

namespace pelmo::media {
namespace {

using internal::Is2xx;
using internal::VendorClient;
using json = nlohmann::json;

constexpr std::string_view kEndpoint = "https://api.xiaomimimo.com";
constexpr int64_t kDefaultTimeoutSeconds = 60;

std::string Text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

class TTS : public TTSProvider {
 public:
  TTS(VendorClient c, std::string model) : c_(std::move(c)), model_(std::move(model)) {}
  std::string Name() const override { return "xiaomi"; }

  errs::Result<TTSResponse> Synthesize(const kit::Context& ctx, const TTSRequest& req) override {
    if (internal::Blank(req.text)) return errs::Fail("xiaomi tts: text required");
    const int64_t max_tokens = std::clamp<int64_t>(6 * static_cast<int64_t>(req.text.size()), 1000, 8000);
    json body = {{"model", model_},
                 {"messages", json::array({{{"role", "user"}, {"content", "generate audio"}},
                                           {{"role", "assistant"}, {"content", req.text}}})},
                 {"max_tokens", max_tokens}};
    auto resp = internal::Send(ctx, c_, c_.PostJSON("/v1/chat/completions",
                                             body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!resp) return errs::Fail(errs::Error::Wrap("xiaomi tts", resp.error()));
    if (!Is2xx(resp->status)) {
      return errs::Fail(fmt::format("xiaomi tts: status={} body={}", resp->status, c_.Quote(resp->body)));
    }
    json ans = json::parse(resp->body, nullptr, false);
    if (ans.is_discarded() || !ans.is_object()) {
      return errs::Fail(fmt::format("xiaomi tts: decode: invalid JSON object (body={})", c_.Quote(resp->body)));
    }
    // A vendor error may come with a 2xx status; it outranks any choices.
    if (auto e = ans.find("error"); e != ans.end() && !e->is_null()) {
      return errs::Fail(fmt::format("xiaomi tts: error code={} msg={}", Text(*e, "code"), c_.Quote(Text(*e, "message"))));
    }
    std::string data;
    if (auto ch = ans.find("choices"); ch != ans.end() && ch->is_array() && !ch->empty()) {
      const json& first = (*ch)[0];
      if (first.is_object()) {
        if (auto m = first.find("message"); m != first.end() && m->is_object()) {
          if (auto a = m->find("audio"); a != m->end()) data = Text(*a, "data");
        }
      }
    }
    if (data.empty()) {
      return errs::Fail(fmt::format("xiaomi tts: no audio in choices (body={})", c_.Quote(resp->body)));
    }
    auto audio = textutil::DecodeBase64(data);
    if (!audio) return errs::Fail(errs::Error::Wrap("xiaomi tts: base64 decode", audio.error()));
    log::Debug(ctx, "xiaomi.tts.ok", "model", model_, "input_len", static_cast<int64_t>(req.text.size()),
               "audio_bytes", static_cast<int64_t>(audio->size()));
    return TTSResponse{std::move(*audio), "wav"};
  }

 private:
  VendorClient c_;
  std::string model_;
};

}  // namespace

namespace internal {

errs::Result<std::shared_ptr<TTSProvider>> NewXiaomiTTS(const ProviderCfg& cfg) {
  auto c = VendorClient::Make("xiaomi", cfg, kEndpoint, kDefaultTimeoutSeconds);
  if (!c) return errs::Fail(c.error());
  return std::make_shared<TTS>(std::move(*c), OrDefault(cfg.model, "mimo-v2.5-tts"));
}

}  // namespace internal
}  // namespace pelmo::media
