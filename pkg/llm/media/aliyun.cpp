// Aliyun DashScope: image generation as an asynchronous task (submit, poll
// every 2 s for at most 120 s, download the results) and speech whose answer
// names an audio file to download.
#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/llm/media/vendor_http.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/log/log.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"

namespace pelmo::media {
namespace {

using internal::Is2xx;
using internal::VendorClient;
using json = nlohmann::json;

constexpr std::string_view kEndpoint = "https://dashscope.aliyuncs.com";
// Handed to VendorClient::Make for settings that give no timeout. It bounds one HTTP exchange,
// while kPollLimit bounds the polling of a task across many exchanges.
constexpr int64_t kDefaultTimeoutSeconds = 120;
constexpr std::chrono::seconds kPollEvery{2};
constexpr std::chrono::seconds kPollLimit{120};

// Follows up to three nested keys and returns the string found there; the first null key ends the
// walk. Str(j, "output", "task_id") reads j["output"]["task_id"]. A missing key, a non-object on
// the way or a value that is not a string all give "", so callers need only one check.
std::string Str(const json& j, const char* a, const char* b = nullptr, const char* c = nullptr) {
  const json* p = &j;
  for (const char* k : {a, b, c}) {
    if (!k) break;
    if (!p->is_object()) return "";
    auto it = p->find(k);
    if (it == p->end()) return "";
    p = &*it;
  }
  return p->is_string() ? p->get<std::string>() : "";
}

// Parses a 2xx body; the error text is the parser's.
errs::Result<json> Decode(std::string_view body) {
  // With exceptions off, bad text gives a discarded value instead of throwing. Arrays and scalars
  // are refused as well, so callers can look up keys at once, and each failure carries the same
  // fixed text.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errs::Fail("invalid JSON object");
  return j;
}

// Holds only what the constructor received. The clock is passed in so that the pauses between
// polls and the deadline run on one replaceable time source.
class ImageGen : public ImageGenProvider {
 public:
  ImageGen(VendorClient c, std::string model, PollClock clock)
      : c_(std::move(c)), model_(std::move(model)), clock_(std::move(clock)) {}
  std::string Name() const override { return "aliyun"; }

  // Submits the task, polls it until it reaches a final state, then downloads each result in the
  // order of the answer. Any failure on the way ends the call with an error, so a partial set of
  // images is not returned.
  errs::Result<ImageGenResponse> Generate(const kit::Context& ctx, const ImageGenRequest& req) override {
    if (internal::Blank(req.prompt)) return errs::Fail("aliyun image: prompt required");
    std::string size = req.size.empty() ? "1024x1024" : req.size;
    // Callers write "1024x1024", but the request carries "1024*1024".
    for (char& ch : size) {
      if (ch == 'x') ch = '*';
    }
    const int64_t n = req.n < 1 ? 1 : req.n;
    json body = {{"model", model_},
                 {"input", {{"prompt", req.prompt}}},
                 {"parameters", {{"n", n}, {"size", size}}}};
    // The replace handler turns invalid UTF-8 in the prompt into U+FFFD; the default handler would
    // throw from dump. The request is kept in a variable so that the header below can be added
    // before sending.
    auto submit = c_.PostJSON("/api/v1/services/aigc/text2image/image-synthesis",
                              body.dump(-1, ' ', false, json::error_handler_t::replace));
    // Asks for a task instead of a finished result; the code below relies on getting a task_id
    // back.
    submit.headers.Set("X-DashScope-Async", "enable");
    auto resp = internal::Send(ctx, c_, submit);
    if (!resp) return errs::Fail(errs::Error::Wrap("aliyun image submit", resp.error()));
    if (!Is2xx(resp->status)) {
      return errs::Fail(fmt::format("aliyun image submit: status={} body={}", resp->status, c_.Quote(resp->body)));
    }
    auto sub = Decode(resp->body);
    if (!sub) {
      return errs::Fail(fmt::format("aliyun image submit: decode: {} (body={})", sub.error().Text(),
                                    c_.Quote(resp->body)));
    }
    const std::string task_id = Str(*sub, "output", "task_id");
    // Without an id there is nothing to poll. Here code and message are read from the top level of
    // the answer, while a failed task has them under "output".
    if (task_id.empty()) {
      return errs::Fail(fmt::format("aliyun image submit: no task_id (code={} message={})", Str(*sub, "code"),
                                    Str(*sub, "message")));
    }
    log::Debug(ctx, "aliyun.image.task_submitted", "task_id", task_id, "model", model_, "size", size, "n", n);

    json done;
    // Counted from the accepted submission, so time spent submitting does not shorten the polling.
    const auto deadline = clock_.now() + kPollLimit;
    for (;;) {
      if (auto err = ctx.Err()) return errs::Fail(*err);
      // The pause comes before the first poll as well, and it ends early with an error when ctx
      // ends.
      if (auto waited = clock_.wait(ctx, kPollEvery); !waited) return errs::Fail(waited.error());
      // Checked after the pause and before the request. If exchanges took no time, polls would go
      // out at 2, 4 and so on up to 120 s, 60 in all, and the check at 122 s would stop the loop.
      // Slow exchanges use up the same limit, but one already running is not cut short by it.
      if (clock_.now() > deadline) {
        return errs::Fail(fmt::format("aliyun image: polling timed out after {} (task_id={})",
                                      textutil::FormatDuration(kPollLimit), task_id));
      }
      auto poll = internal::Send(ctx, c_, c_.Authorized("GET", "/api/v1/tasks/" + task_id));
      if (!poll) return errs::Fail(errs::Error::Wrap("aliyun image poll", poll.error()));
      if (!Is2xx(poll->status)) {
        return errs::Fail(fmt::format("aliyun image poll: status={} body={}", poll->status, c_.Quote(poll->body)));
      }
      auto state = Decode(poll->body);
      if (!state) return errs::Fail(fmt::format("aliyun image poll: decode: {}", state.error().Text()));
      const std::string status = Str(*state, "output", "task_status");
      // An answer without a status counts as still running, so it costs one more round and not the
      // whole call.
      if (status.empty() || status == "PENDING" || status == "RUNNING") continue;
      if (status == "FAILED" || status == "UNKNOWN") {
        return errs::Fail(fmt::format("aliyun image: task {} (code={} message={})", status,
                                      Str(*state, "output", "code"), Str(*state, "output", "message")));
      }
      // A status word not known here ends the call at once; waiting on it could only run into the
      // deadline.
      if (status != "SUCCEEDED") {
        return errs::Fail(fmt::format("aliyun image: unknown task_status {}", textutil::Quote(status)));
      }
      // The answer is moved out because state dies with this round of the loop, and the URLs are
      // read after it.
      done = std::move(*state);
      break;
    }

    std::vector<std::string> urls;
    if (auto o = done.find("output"); o != done.end() && o->is_object()) {
      if (auto r = o->find("results"); r != o->end() && r->is_array()) {
        // An entry without a url still adds an empty string, so the list keeps one slot per result
        // and does not count as empty below.
        for (const auto& item : *r) urls.push_back(item.is_object() ? Str(item, "url") : "");
      }
    }
    if (urls.empty()) return errs::Fail("aliyun image: SUCCEEDED but no result URLs in response");
    ImageGenResponse out;
    for (const auto& url : urls) {
      auto got = internal::Get(ctx, c_, url);
      if (!got) return errs::Fail(errs::Error::Wrap(fmt::format("aliyun image: download {}", url), got.error()));
      if (!Is2xx(got->status)) {
        return errs::Fail(fmt::format("aliyun image: download status={} (URL may have expired)", got->status));
      }
      // The URL is copied but the body is moved, which spares a copy of the image bytes.
      out.images.push_back(ImageResult{url, std::move(got->body), "png"});
    }
    return out;
  }

 private:
  VendorClient c_;
  std::string model_;
  PollClock clock_;
};

class TTS : public TTSProvider {
 public:
  TTS(VendorClient c, std::string model, std::string voice)
      : c_(std::move(c)), model_(std::move(model)), voice_(std::move(voice)) {}
  std::string Name() const override { return "aliyun"; }

  // Takes two exchanges: the first answer only names an audio file, and the second fetches its
  // bytes.
  errs::Result<TTSResponse> Synthesize(const kit::Context& ctx, const TTSRequest& req) override {
    if (internal::Blank(req.text)) return errs::Fail("aliyun tts: text required");
    // The request's voice wins over the configured one. The format has no configured counterpart
    // in this class, so an empty one falls back to "wav" just below.
    const std::string voice = req.voice.empty() ? voice_ : req.voice;
    std::string format = internal::LowerTrim(req.format);
    if (format.empty()) format = "wav";
    json body = {{"model", model_},
                 {"input", {{"text", req.text}, {"voice", voice}}},
                 {"parameters", {{"format", format}}}};
    auto resp = internal::Send(ctx, c_, c_.PostJSON("/api/v1/services/aigc/multimodal-generation/generation",
                                             body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!resp) return errs::Fail(errs::Error::Wrap("aliyun tts", resp.error()));
    if (!Is2xx(resp->status)) {
      return errs::Fail(fmt::format("aliyun tts: status={} body={}", resp->status, c_.Quote(resp->body)));
    }
    auto ans = Decode(resp->body);
    if (!ans) {
      return errs::Fail(fmt::format("aliyun tts: decode: {} (body={})", ans.error().Text(), c_.Quote(resp->body)));
    }
    // A 2xx answer may still lack the audio; its code and message then go into the error to show
    // why.
    const std::string url = Str(*ans, "output", "audio", "url");
    if (url.empty()) {
      return errs::Fail(fmt::format("aliyun tts: no audio.url in response (code={} message={})", Str(*ans, "code"),
                                    Str(*ans, "message")));
    }
    auto got = internal::Get(ctx, c_, url);
    if (!got) return errs::Fail(errs::Error::Wrap("aliyun tts: download audio", got.error()));
    if (!Is2xx(got->status)) return errs::Fail(fmt::format("aliyun tts: download status={} (url expired?)", got->status));
    log::Debug(ctx, "aliyun.tts.ok", "model", model_, "voice", voice, "format", format, "bytes",
               static_cast<int64_t>(got->body.size()));
    // The format returned is the one asked for; it is not read from the downloaded bytes.
    return TTSResponse{std::move(got->body), format};
  }

 private:
  VendorClient c_;
  std::string model_;
  std::string voice_;
};

}  // namespace

PollClock PollClock::Real() {
  PollClock c;
  // A steady clock does not follow changes of the system time, so such a change cannot move the
  // polling deadline.
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.wait = [](const kit::Context& ctx, std::chrono::milliseconds d) -> errs::Status {
    // A true result from WaitFor is taken to mean that the context ended during the wait. Its own
    // error is passed on, with kCanceled standing in when it has none.
    if (ctx.WaitFor(d)) return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
    return {};
  };
  return c;
}

// Takes the clock as a parameter, so a caller can supply its own time; PollClock::Real gives the
// real one. A failure to make the client is returned before any provider exists.
errs::Result<std::shared_ptr<ImageGenProvider>> NewAliyunImageGen(const ProviderCfg& cfg, PollClock clock) {
  auto c = VendorClient::Make("aliyun", cfg, kEndpoint, kDefaultTimeoutSeconds);
  if (!c) return errs::Fail(c.error());
  return std::make_shared<ImageGen>(std::move(*c), internal::OrDefault(cfg.model, "qwen-image"), std::move(clock));
}

namespace internal {

// Model and voice defaults are settled here once, so Synthesize only has to choose between the
// request's voice and this one.
errs::Result<std::shared_ptr<TTSProvider>> NewAliyunTTS(const ProviderCfg& cfg) {
  auto c = VendorClient::Make("aliyun", cfg, kEndpoint, kDefaultTimeoutSeconds);
  if (!c) return errs::Fail(c.error());
  return std::make_shared<TTS>(std::move(*c), internal::OrDefault(cfg.model, "qwen3-tts-flash"),
                               internal::OrDefault(cfg.voice, "Cherry"));
}

}  // namespace internal
}  // namespace pelmo::media
