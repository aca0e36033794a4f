/*
 * Builds the ordered list of models to try for a call, keeps cool-down deadlines and sorts
 * model-call errors for notices. FallbackTargets gathers the primary, the profile's fallback and
 * the configured entries, resolving the fallback entries through ResolveFallbackItem. The
 * cool-down methods share one map of deadlines under cooldown_mu_: CoolDownModel sets an entry,
 * ModelCoolingDown compares it with a given time and ClearCooldown removes it.
 */
#include "pkg/agent/fallback.h"

#include <algorithm>
#include <cctype>

#include "pkg/agent/agent.h"
#include "pkg/httpclient/client.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

}  // namespace

FallbackTarget ResolveFallbackItem(const config::Config* cfg, std::string_view item,
                                   const std::string& primary_provider) {
  const size_t slash = item.find('/');
  // Only the first slash splits, so "oai/org/m1" becomes model org/m1 of provider oai when oai is
  // configured. A leading slash or an unconfigured prefix leaves the whole text as a model of the
  // primary provider.
  if (slash != std::string_view::npos && slash > 0 && cfg != nullptr) {
    const std::string_view name = item.substr(0, slash);
    for (const auto& p : cfg->providers) {
      if (p.name == name) return {std::string(name), std::string(item.substr(slash + 1))};
    }
  }
  return {primary_provider, std::string(item)};
}

std::chrono::nanoseconds JitteredBackoff(std::chrono::nanoseconds wait) {
  if (wait.count() <= 0) return wait;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The last three digits of the nanosecond count give f from 0 to 0.999, so a wait of 1000 ms
  // ends between 750 and about 1249.5 ms.
  const double f = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000) / 1000.0;
  const double delta = (f * 0.5 - 0.25) * static_cast<double>(wait.count());
  return wait + std::chrono::nanoseconds(static_cast<int64_t>(delta));
}

std::string ShortModelErr(const std::optional<errs::Error>& err) {
  if (!err) return "unknown";
  std::string out;
  for (const auto& word : textutil::Fields(err->Text())) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (textutil::RuneCount(out) <= 160) return out;
  size_t runes = 0, cut = 0;
  // Stops on the first byte of the 160th code point, so no character is split; 159 kept plus the
  // ellipsis make 160.
  for (; cut < out.size(); ++cut) {
    if (textutil::IsContinuationByte(static_cast<unsigned char>(out[cut]))) continue;
    if (runes == 159) break;
    ++runes;
  }
  return out.substr(0, cut) + "…";
}

bool IsContextCanceled(const std::optional<errs::Error>& err, const kit::Context& ctx) {
  if (err && (errs::Is(*err, errs::kCanceled) || errs::Is(*err, errs::kDeadlineExceeded))) return true;
  // An ended context counts even when err is some other failure or is absent.
  return ctx.Done();
}

bool ProviderCannotServe(const errs::Error& err) {
  return errs::Is(err, errs::Kind::kAuth) || errs::Is(err, httpclient::kResolveFailed);
}

Notice ModelCallFailedNotice(const errs::Error& err, const std::string& provider) {
  if (errs::Is(err, errs::Kind::kAuth)) return {NoticeCode::kModelKeyRefused, {provider, err.Text()}};
  if (errs::Is(err, httpclient::kResolveFailed)) return {NoticeCode::kModelHostUnresolved, {provider, err.Text()}};
  return {NoticeCode::kModelCallFailed, {err.Text()}};
}

bool IsDeepSeekModel(std::string_view model) {
  std::string lower(model);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("deepseek") != std::string::npos;
}

// ---- Agent's side of the chain and the cool-downs ----

std::vector<FallbackTarget> Agent::FallbackTargets(const std::string& primary_provider,
                                                   const std::string& primary_model) const {
  // The primary is always tried, even without a model name (a provider may
  // have a default); the entries after it need one.
  std::vector<FallbackTarget> chain{{primary_provider, primary_model}};
  auto add = [&](FallbackTarget t) {
    if (t.model.empty()) return;
    for (const auto& have : chain) {
      // The first occurrence keeps its place, so an entry equal to the primary adds no second try.
      if (have.Key() == t.Key()) return;
    }
    chain.push_back(std::move(t));
  };
  const std::string profile_fallback = Trim(ProfileFallbackModel());
  if (!profile_fallback.empty()) add(ResolveFallbackItem(opts_.config.get(), profile_fallback, primary_provider));
  if (opts_.config && opts_.config->agent.fallback_models) {
    for (const auto& entry : *opts_.config->agent.fallback_models) {
      const std::string item = Trim(entry);
      if (item.empty()) continue;
      add(ResolveFallbackItem(opts_.config.get(), item, primary_provider));
    }
  }
  return chain;
}

std::chrono::seconds Agent::CooldownWindow() const {
  const int64_t s = opts_.config ? opts_.config->agent.fallback_cooldown_seconds : 0;
  // Zero, a negative number or no configuration gives 60 seconds.
  return std::chrono::seconds(s > 0 ? s : 60);
}

bool Agent::ModelCoolingDown(const std::string& key, std::chrono::steady_clock::time_point at) const {
  std::lock_guard<std::mutex> lock(cooldown_mu_);
  auto it = cooldown_until_.find(key);
  // An expired entry may stay in the map: the deadline decides, not its presence. At the exact
  // deadline the model is already free again.
  return it != cooldown_until_.end() && at < it->second;
}

void Agent::CoolDownModel(const std::string& key) {
  const auto until = std::chrono::steady_clock::now() + CooldownWindow();
  std::lock_guard<std::mutex> lock(cooldown_mu_);
  // A repeated call replaces the old deadline, so the window restarts instead of adding up.
  cooldown_until_[key] = until;
}

void Agent::ClearCooldown(const std::string& key) {
  std::lock_guard<std::mutex> lock(cooldown_mu_);
  cooldown_until_.erase(key);
}

}  // namespace pelmo::agent
