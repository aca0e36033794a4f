// The pieces of model fallback that need no agent: the candidate record, the
// resolution of one configured fallback entry, the jittered retry wait and
// the one-line error form used in notices.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/agent/notice.h"
#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::agent {

// One candidate of the fallback chain.
struct FallbackTarget {
  std::string provider;  // a provider name as the registry knows it; may be empty
  std::string model;

  // "provider/model"; an empty provider gives "/model".
  std::string Key() const { return provider + "/" + model; }
  bool operator==(const FallbackTarget&) const = default;
};

// (provider, model) of one configured entry: "name/rest" names model rest of
// provider name when a configured provider is called exactly name; any
// other entry is a model of the primary provider.
FallbackTarget ResolveFallbackItem(const config::Config* cfg, std::string_view item,
                                   const std::string& primary_provider);

// wait varied by up to 25 % either way (a non-positive wait unchanged).
std::chrono::nanoseconds JitteredBackoff(std::chrono::nanoseconds wait);

// The error's text on one line (white space runs become one space), cut to
// 160 code points with "…"; "unknown" for none.
std::string ShortModelErr(const std::optional<errs::Error>& err);

// True when err is (or wraps) a cancellation or an expired deadline, or ctx
// has ended: such failures end a turn as cancelled, never as errors.
bool IsContextCanceled(const std::optional<errs::Error>& err, const kit::Context& ctx);

// True when err says that no call to this provider can succeed as it is
// configured: it refused the key (kind auth, HTTP 401/403) or its host name
// does not resolve. Its other models are not tried, and the user is told
// what to check rather than to try again.
bool ProviderCannotServe(const errs::Error& err);

// The notice for a model call that failed for good, the last failure coming
// from provider: a refused key and a host that does not resolve name the
// provider and what to check; anything else is kModelCallFailed.
Notice ModelCallFailedNotice(const errs::Error& err, const std::string& provider);

// True when the model name contains "deepseek" in any case.
bool IsDeepSeekModel(std::string_view model);

}  // namespace pelmo::agent
