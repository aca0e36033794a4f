/*
 * Turns a notice, which is a code with a list of string arguments, into the words shown for it.
 * The positions in args mean something different for each code, so the place that raises a notice
 * and its case here must agree on their order. TurnErrorText works on the output of NoticeText and
 * cuts off the leading label, so it depends on how those texts begin. TellsTurnError is a separate
 * list of the codes that report a turn's failure.
 */
#include "pkg/agent/notice.h"

#include "pkg/agent/stop_cause.h"

#include <fmt/format.h>

#include "pkg/compact/loop.h"
#include "pkg/errs/errs.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

// The switch has no default, so a compiler can warn about an enumerator without a case. A new code
// needs a case here and in NoticeText, or it comes out as "unknown" with an empty text.
std::string_view NoticeCodeName(NoticeCode code) {
  switch (code) {
    case NoticeCode::kProviderUnavailable:
      return "provider_unavailable";
    case NoticeCode::kModelCallFailed:
      return "model_call_failed";
    case NoticeCode::kStreamBroken:
      return "stream_broken";
    case NoticeCode::kStreamRetry:
      return "stream_retry";
    case NoticeCode::kModelFallback:
      return "model_fallback";
    case NoticeCode::kThinkingOnlyRetry:
      return "thinking_only_retry";
    case NoticeCode::kThinkingOnlyAgain:
      return "thinking_only_again";
    case NoticeCode::kRepeatLoop:
      return "repeat_loop";
    case NoticeCode::kLoopLimit:
      return "loop_limit";
    case NoticeCode::kCanceled:
      return "canceled";
    case NoticeCode::kPanic:
      return "panic";
    case NoticeCode::kClassifierFailure:
      return "classifier_failure";
    case NoticeCode::kUnboundedGrowth:
      return "unbounded_growth";
    case NoticeCode::kHistoryIndexFailing:
      return "history_index_failing";
    case NoticeCode::kProfileRefused:
      return "profile_refused";
    case NoticeCode::kPassedOver:
      return "passed_over";
    case NoticeCode::kModelKeyRefused:
      return "model_key_refused";
    case NoticeCode::kModelHostUnresolved:
      return "model_host_unresolved";
  }
  return "unknown";
}

std::string NoticeText(const Notice& notice) {
  // Lets a notice carry fewer arguments than its text uses: a missing one reads as empty instead
  // of running past the end of args. The fallback string is static because the lambda returns a
  // reference, which must stay valid after the lambda returns.
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string kNone;
    return i < notice.args.size() ? notice.args[i] : kNone;
  };
  switch (notice.code) {
    case NoticeCode::kProviderUnavailable:
      return fmt::format(
          "\n\n[diagnostic] 无法加载 LLM provider {}：{}\n本次回答已停止，可以重新提问或检查 config.toml 中的 "
          "provider/model 设置。\n",
          textutil::Quote(arg(0)), arg(1));
    case NoticeCode::kModelCallFailed:
      return fmt::format("\n\n[diagnostic] 调用模型失败：{}\n本次回答已停止，可以重新发起或换个问法重试。\n", arg(0));
    // Trying again cannot help these two: the advice is what to check.
    case NoticeCode::kModelKeyRefused:
      // The arguments are provider first and error second, as for kProviderUnavailable, but this
      // text prints the error first. Swapping them would quote the error as the provider's name.
      return fmt::format(
          "\n\n[diagnostic] 调用模型失败：{}\n服务商 {} 拒绝了 API Key，重试不会成功：请检查 config.toml 中这个服务商的 "
          "api_key（是否填错、已过期或没有权限）。本次回答已停止。\n",
          arg(1), textutil::Quote(arg(0)));
    case NoticeCode::kModelHostUnresolved:
      return fmt::format(
          "\n\n[diagnostic] 调用模型失败：{}\n服务商 {} 的主机名无法解析，重试不会成功：请检查 config.toml 中这个服务商的 "
          "base_url，以及本机的网络和 DNS。本次回答已停止。\n",
          arg(1), textutil::Quote(arg(0)));
    case NoticeCode::kStreamBroken:
      return fmt::format("\n\n[diagnostic] 模型 {} 流被中断：{}\n本次回答已停止，可以重新发起继续。\n", arg(0), arg(1));
    case NoticeCode::kStreamRetry:
      return fmt::format("[模型 {} 中断，{}s 后自动重试…]\n\n", arg(0), arg(1));
    case NoticeCode::kModelFallback:
      // Takes three arguments in reading order: the model that failed, the error, and the model
      // used instead.
      return fmt::format("[模型切换：{} 调用失败（{}）→ 改用 {} 重试]\n\n", arg(0), arg(1), arg(2));
    case NoticeCode::kThinkingOnlyRetry:
      return "[提示] 模型本轮只输出了 thinking 没有给文字回复，可能是 vendor 通道把 content 流错路由到 "
             "reasoning_content。正在自动重试一次...\n\n";
    case NoticeCode::kThinkingOnlyAgain:
      return "[提示] 模型重试后仍然只输出 thinking，没有文字回复。该模型/通道可能存在 bug，建议切换 provider 或换个模型 "
             "(/model)。\n\n";
    case NoticeCode::kRepeatLoop:
      return fmt::format(
          "\n\n[diagnostic] 检测到死循环：工具 {} 用完全相同的参数连续调用 {} "
          "次、每次结果都一样、毫无进展，已中止本轮以防失控。\n换个方法或换工具（例：下载文件用 "
          "bash/curl 直链，别反复读写同一个笔记文件）。\n",
          arg(0), arg(1));
    case NoticeCode::kLoopLimit:
      return fmt::format(
          "\n\n[diagnostic] 已达到工具循环上限（max_loop_steps={}），本次回答已停止以防失控。\n如需继续：在 "
          "config.toml 中提高 agent.max_loop_steps，或让指令更具体以减少反复试探的步数。\n",
          arg(0));
    case NoticeCode::kCanceled:
      // What stopped the turn, so that a time limit or a shutdown is not
      // taken for the user's own doing.
      switch (StopCauseFromName(arg(0))) {
        case StopCause::kTimeLimit:
          return "\n\n_[已停止回复 — 已达到时间上限，可以继续提问或换个方向]_";
        case StopCause::kShutdown:
          return "\n\n_[已停止回复 — 服务正在关闭，重新启动后可以继续提问]_";
        case StopCause::kDisconnect:
          return "\n\n_[已停止回复 — 客户端已断开连接]_";
        // Leaves only the inner switch and falls to the user-cancel text after it, which also
        // serves a value that none of the cases names.
        case StopCause::kUser:
          break;
      }
      return "\n\n_[已停止回复 — 用户手工取消，可以继续提问或换个方向]_";
    case NoticeCode::kPanic:
      return fmt::format(
          "\n\n[fatal] agent 发生了内部错误并已恢复（不会丢会话）：{}\n如果连续出现请把 session id "
          "给我，需要看代码层调用栈。\n",
          arg(0));
    case NoticeCode::kClassifierFailure:
      // The hint depends on the error's words; the classifier's package owns that text.
      return compact::ClassifierFailureNotice(errs::Error::Plain(arg(0)), arg(1));
    case NoticeCode::kUnboundedGrowth:
      // Only the error is cut, to 200, so that the advice behind it stays whole.
      return fmt::format(
          "⚠ 自动压缩失败：压缩模型的回复无法解析（{}）。之后只会退避重试，历史会继续增长，请求可能超出模型的上下文窗口。"
          "建议在 config.toml 的 [compression] 中设置 enable = true 和 trigger_token_ratio = 0.8，"
          "让每次请求前的轻量压缩兜底；或用 classifier_model 换一个压缩模型，也可以手动 /compact。\n",
          compact::TruncateOneLine(arg(0), 200));
    // The arguments are the reason, the turns kept for later, the turns refused and the turns
    // dropped. Counts come as strings, and a missing one and "0" both mean that there is nothing
    // to tell. For example {"timeout", "3", "0", "2"} gives the main text with 3 turns, no line
    // about refusals, and a line about 2 dropped turns.
    case NoticeCode::kHistoryIndexFailing: {
      std::string text = fmt::format(
          "[history] 对话记录暂时无法写入历史索引（mnemor）：{}\n已保留未写入的 {} 轮，历史服务恢复后自动补发；在此之前 "
          "search_sessions 找不到它们。\n",
          // The daemon's reason comes last, after paths that may be long: a
          // path gives way before a word of the reason does.
          textutil::ShortenLine(arg(0), 400), arg(1));
      // Turns the service refused as they are are not kept: saying they
      // will follow would be false.
      if (!arg(2).empty() && arg(2) != "0") {
        text += fmt::format("另有 {} 轮被历史服务拒绝，不会补发。\n", arg(2));
      }
      // Nor are those dropped for want of room (the queues are bounded).
      if (!arg(3).empty() && arg(3) != "0") {
        text += fmt::format("另有 {} 轮因待发队列已满被丢弃，不会补发。\n", arg(3));
      }
      return text;
    }
    // These two arrive with their wording complete in the first argument, and just the label is
    // added.
    case NoticeCode::kProfileRefused:
    case NoticeCode::kPassedOver:
      return fmt::format("[warn] {}\n\n", arg(0));
  }
  // Reached only by a code value outside the cases above; the result is an empty string.
  return {};
}

// Codes such as kCanceled, kRepeatLoop and kLoopLimit give false although their texts also say
// that the answer stopped. A new code counts as no error until it is listed here.
bool TellsTurnError(NoticeCode code) {
  switch (code) {
    case NoticeCode::kProviderUnavailable:
    case NoticeCode::kModelCallFailed:
    case NoticeCode::kModelKeyRefused:
    case NoticeCode::kModelHostUnresolved:
    case NoticeCode::kStreamBroken:
    case NoticeCode::kPanic:
      return true;
    default:
      return false;
  }
}

std::string TurnErrorText(const Notice& notice) {
  // Keeps the text alive in a local, because the view below points into it; the result is copied
  // out before it goes away.
  const std::string whole = NoticeText(notice);
  std::string_view text = textutil::TrimSpace(whole);
  // "[diagnostic] " or "[fatal] ": the front end's error label takes its place.
  if (text.starts_with('[')) {
    // In "[diagnostic] " the closing bracket is at index 11 and in "[fatal] " at index 6, both
    // under the limit of 16. The limit keeps a bracket further into the message from being taken
    // for the label's end, which would drop real text. Adding 2 skips the bracket and the space.
    if (const size_t close = text.find("] "); close != std::string_view::npos && close < 16) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

}  // namespace pelmo::agent
