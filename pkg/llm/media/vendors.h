// The media vendors behind the registry of media.h: Aliyun DashScope
// ("aliyun": image generation, speech), MiniMax ("minimax": image generation,
// speech), OpenAI ("openai": image generation, image editing, speech) and
// Xiaomi MiMo ("xiaomi": speech).
//
// Rules every vendor keeps: a blank API key is refused when the provider is
// built; requests carry "Authorization: Bearer <key>"; every request is made
// once (only the DashScope image task is polled); a status outside 2xx is an
// error quoting at most 400 bytes of the body, with the API key blanked out
// of whatever the vendor echoed; every answer and every download is capped
// (kMaxMediaBody) and a download that does not answer 2xx is an error, never
// an image made of an error page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/media/media.h"

namespace pelmo::media {

// The most bytes accepted of one vendor answer or one downloaded file.
inline constexpr int64_t kMaxMediaBody = int64_t{50} << 20;

// Registers the four vendors' factories in the process-wide tables. Safe to
// call any number of times, from any thread; only the first call registers.
void RegisterVendors();

// The time the DashScope image task is polled with. The default reads the
// steady clock and waits on the context; tests pass a clock that jumps.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits d or until ctx ends; the context's own error when it ended.
  std::function<errs::Status(const kit::Context& ctx, std::chrono::milliseconds d)> wait;

  static PollClock Real();
};

// The DashScope image provider with its poll clock chosen (the registered
// factory uses PollClock::Real()).
errs::Result<std::shared_ptr<ImageGenProvider>> NewAliyunImageGen(const ProviderCfg& cfg, PollClock clock);

// The MiniMax aspect ratio nearest to a "WxH" size; empty when the size is
// not usable. Exposed for its table of cases.
std::string MiniMaxAspectRatio(const std::string& size);

}  // namespace pelmo::media
