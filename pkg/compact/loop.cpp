/*
 * Builds short texts around classifier runs: strings squeezed to one line, byte counts with a
 * unit, and the Chinese notice for a failed automatic run.
 */
#include "pkg/compact/loop.h"

#include <fmt/format.h>

#include "pkg/compact/turns.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::compact {

std::string TruncateOneLine(std::string_view text, int64_t max_chars) {
  std::string s(text);
  for (auto& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (max_chars > 0 && textutil::RuneCount(s) > static_cast<size_t>(max_chars)) {
    size_t i = 0;
    for (int64_t n = 0; n < max_chars && i < s.size(); ++n) {
      // Steps by whole code points, so the cut does not split a character; the minimum of 1 keeps
      // the loop moving.
      i += std::max<size_t>(1, textutil::DecodeRune(std::string_view(s).substr(i)).width);
    }
    s.resize(i);
    s += "...";
  }
  return s;
}

std::string LenBytesHuman(int64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  // Units are powers of 1024: 1536 gives "1.5K".
  if (n < 1048576) return fmt::format("{:.1f}K", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1048576);
}

std::string ClassifierFailureNotice(const errs::Error& err, const std::string& dump_path) {
  const std::string e = err.Text();
  auto has = [&](std::string_view s) { return e.find(s) != std::string::npos; };
  std::string hint;
  // Hints are chosen by searching the error's wording, and the first match wins. Rewording those
  // errors elsewhere silently leads to the generic hint at the end.
  if (has("length cap") || has("finish=length")) {
    hint = "分类器模型输出被 max_tokens 截断 — 换一个输出窗口更大的模型，或在 [compression] 配置里把 classifier_model "
           "指到更大的模型。";
  } else if (has("byte limit even at tightest combo")) {
    hint = "上下文渲染后超过 classifier 输入上限 — 先跑 /compact 缩小历史再试。";
  } else if (has("missing </actions>")) {
    hint = "供应商提前 stop / 模型输出未闭合 — 已尝试 lenient 解析；如果一直失败，换 classifier_model 或降低 classifier "
           "处理量。";
  } else if (has("status=404") || has("status=401") || has("status=403")) {
    hint = "模型名、供应商名、路径或 Key 配置不对 — 检查失败模型对应的 provider/model 配置。";
  } else {
    hint = "见 dump 文件诊断（XML 是否被供应商 413、解析格式是否变了等）。";
  }
  std::string out = "⚠ 后台 classifier 自动压缩失败：" + TruncateOneLine(e, 200) + "\n" + hint;
  if (!dump_path.empty()) out += "\n详情：" + dump_path;
  return out;
}

}  // namespace pelmo::compact
