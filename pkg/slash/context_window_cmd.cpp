// /context-window: shows the window the agent assumes for its model, or sets
// it in memory (through the agent, so every agent of the process sees it)
// and in the user config.toml, so it survives a restart.
//
// The file edit is pkg/config's (config/edit.h): it keeps every other byte
// of the file, locks, backs up and replaces the file in one step.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/config/edit.h"
#include "pkg/platform/dirs.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::slash::internal {

namespace fs = std::filesystem;

namespace {

std::string ShortCount(int64_t n) { return textutil::TokenCount(n, textutil::CountStyle::kReport); }

// The [[models]] entry of (provider, model): one without a provider applies
// to every provider.
config::TableEntryRef ModelEntry(std::string_view provider, std::string_view model) {
  return {"models", {{"name", std::string(model), false}, {"provider", std::string(provider), true}}};
}

}  // namespace

Upsert UpsertContextWindowInTOML(std::string_view text, std::string_view provider, std::string_view model,
                                 int64_t tokens) {
  config::TableEdit e = config::SetTableEntryKey(text, ModelEntry(provider, model), "context_window",
                                                 std::to_string(tokens));
  return {std::move(e.text), e.matched};
}

errs::Status PersistContextWindowOverride(const std::string& path, const std::string& provider,
                                          const std::string& model, int64_t tokens) {
  return config::SetTableEntryKeyInFile(path, ModelEntry(provider, model), "context_window", std::to_string(tokens));
}

errs::Result<int64_t> ParseContextWindowSpec(std::string_view spec) {
  const std::string typed = Trim(spec);
  if (typed.empty()) return errs::Fail(errs::Errorf("请填写 token 数（如 500000 / 500k / 1m）"));
  std::string s = Lower(typed);
  int64_t mult = 1;
  if (s.back() == 'k') {
    mult = 1000;
    s.pop_back();
  } else if (s.back() == 'm') {
    mult = 1000000;
    s.pop_back();
  }
  s = Trim(s);
  if (s.find('.') == std::string::npos) {
    bool ok = !s.empty() && s.size() <= 18;
    for (char c : s) ok = ok && c >= '0' && c <= '9';
    int64_t n = ok ? std::stoll(s) : 0;
    if (!ok || n <= 0 || n > INT64_MAX / mult) return errs::Fail(errs::Errorf("无法解析 {} 为正整数 token 数", textutil::Quote(typed)));
    return n * mult;
  }
  // A decimal: digits with one point, nothing else (no sign, no exponent).
  bool ok = !s.empty() && s != "." && std::count(s.begin(), s.end(), '.') == 1 && s.size() <= 30;
  for (char c : s) ok = ok && ((c >= '0' && c <= '9') || c == '.');
  const double v = ok ? std::stod(s) : 0;
  if (!ok || !(v > 0) || v * static_cast<double>(mult) >= 9.2e18)
    return errs::Fail(errs::Errorf("无法解析 {} 为正 token 数", textutil::Quote(typed)));
  return static_cast<int64_t>(v * static_cast<double>(mult));
}

Result HandleContextWindow(const Handler& h, const std::string& arg) {
  if (!h.agent) return Out(kNoAgent);
  const auto sel = h.agent->CurrentModelSelection();
  const std::string a = Trim(arg);
  if (a.empty()) {
    const agent::ContextWindowAnswer w = agent::ResolveContextWindowSource(&h.agent->Config(), sel.provider, sel.model);
    std::string source = w.source;
    if (source == agent::kWindowFromConfig) source = "配置文件（[[models]] 显式覆盖）";
    else if (source == agent::kWindowFromBuiltin) source = "内置前缀表";
    else if (source == agent::kWindowFromDefault) source = "保守默认值";
    return Out(fmt::format(
        "模型：{}/{}\n上下文窗口：{} tokens\n来源：{}\n\n设置：/context-window <token数>（如 500000 / 500k / 1m）。\n"
        "写入全局配置后本次立即生效，重启仍有效。",
        sel.provider, sel.model, ShortCount(w.tokens), source));
  }
  auto n = ParseContextWindowSpec(a);
  if (!n) return Out("[error] /context-window: " + n.error().Text());
  auto now = h.agent->SetModelContextWindow(sel.provider, sel.model, *n);
  if (!now) return Out("[error] /context-window: " + now.error().Text());
  const std::string path = (fs::path(platform::UserConfigDir()) / "config.toml").string();
  if (auto st = PersistContextWindowOverride(path, sel.provider, sel.model, *n); !st) {
    return Out(fmt::format("[error] /context-window: 内存已生效（{} tokens）但写入配置失败：{}\n"
                           "重启后会丢失，请手动编辑 {} 补上。",
                           ShortCount(now->tokens), st.error().Text(), path));
  }
  return Out(fmt::format("[ok] {}/{} 上下文窗口已设为 {} tokens。\n本次立即生效，已写入全局配置（重启仍有效）。", sel.provider,
                         sel.model, ShortCount(now->tokens)));
}

}  // namespace pelmo::slash::internal
