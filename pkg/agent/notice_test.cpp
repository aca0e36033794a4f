// Every notice code with its exact text: a front end shows these bytes, so a
// changed character is a changed product.
#include "pkg/agent/notice.h"
#include "pkg/agent/stop_cause.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pelmo::agent {
namespace {

TEST(NoticeText, EveryCodeRendersItsExactText) {
  struct Case {
    Notice notice;
    const char* want;
  };
  const Case cases[] = {
      {{NoticeCode::kProviderUnavailable, {"ghost", "unknown provider"}},
       "\n\n[diagnostic] 无法加载 LLM provider \"ghost\"：unknown provider\n本次回答已停止，可以重新提问或检查 config.toml "
       "中的 provider/model 设置。\n"},
      {{NoticeCode::kModelCallFailed, {"network: refused"}},
       "\n\n[diagnostic] 调用模型失败：network: refused\n本次回答已停止，可以重新发起或换个问法重试。\n"},
      // A refused key and a host name that does not resolve say what to
      // check, never to try again.
      {{NoticeCode::kModelKeyRefused, {"vendor", "vendor/m: auth: status=401 body=bad key"}},
       "\n\n[diagnostic] 调用模型失败：vendor/m: auth: status=401 body=bad key\n服务商 \"vendor\" 拒绝了 API Key，重试不会成功："
       "请检查 config.toml 中这个服务商的 api_key（是否填错、已过期或没有权限）。本次回答已停止。\n"},
      {{NoticeCode::kModelHostUnresolved, {"vendor", "vendor/m: network: Could not resolve host: api.x.invalid"}},
       "\n\n[diagnostic] 调用模型失败：vendor/m: network: Could not resolve host: api.x.invalid\n服务商 \"vendor\" "
       "的主机名无法解析，重试不会成功：请检查 config.toml 中这个服务商的 base_url，以及本机的网络和 DNS。本次回答已停止。\n"},
      {{NoticeCode::kStreamBroken, {"p/m", "eof"}}, "\n\n[diagnostic] 模型 p/m 流被中断：eof\n本次回答已停止，可以重新发起继续。\n"},
      {{NoticeCode::kStreamRetry, {"p/m", "2"}}, "[模型 p/m 中断，2s 后自动重试…]\n\n"},
      {{NoticeCode::kModelFallback, {"p/a", "status=503", "q/b"}}, "[模型切换：p/a 调用失败（status=503）→ 改用 q/b 重试]\n\n"},
      {{NoticeCode::kThinkingOnlyRetry, {}},
       "[提示] 模型本轮只输出了 thinking 没有给文字回复，可能是 vendor 通道把 content 流错路由到 reasoning_content。"
       "正在自动重试一次...\n\n"},
      {{NoticeCode::kThinkingOnlyAgain, {}},
       "[提示] 模型重试后仍然只输出 thinking，没有文字回复。该模型/通道可能存在 bug，建议切换 provider 或换个模型 "
       "(/model)。\n\n"},
      {{NoticeCode::kRepeatLoop, {"read_file", "3"}},
       "\n\n[diagnostic] 检测到死循环：工具 read_file 用完全相同的参数连续调用 3 次、每次结果都一样、毫无进展，"
       "已中止本轮以防失控。\n换个方法或换工具（例：下载文件用 bash/curl 直链，别反复读写同一个笔记文件）。\n"},
      {{NoticeCode::kLoopLimit, {"40"}},
       "\n\n[diagnostic] 已达到工具循环上限（max_loop_steps=40），本次回答已停止以防失控。\n如需继续：在 config.toml "
       "中提高 agent.max_loop_steps，或让指令更具体以减少反复试探的步数。\n"},
      {{NoticeCode::kCanceled, {}}, "\n\n_[已停止回复 — 用户手工取消，可以继续提问或换个方向]_"},
      // What stopped a turn is named: a time limit, a shutdown or a client
      // gone is not the user's cancellation.
      {{NoticeCode::kCanceled, {"user"}}, "\n\n_[已停止回复 — 用户手工取消，可以继续提问或换个方向]_"},
      {{NoticeCode::kCanceled, {"time_limit"}}, "\n\n_[已停止回复 — 已达到时间上限，可以继续提问或换个方向]_"},
      {{NoticeCode::kCanceled, {"shutdown"}}, "\n\n_[已停止回复 — 服务正在关闭，重新启动后可以继续提问]_"},
      {{NoticeCode::kCanceled, {"disconnect"}}, "\n\n_[已停止回复 — 客户端已断开连接]_"},
      {{NoticeCode::kPanic, {"boom"}},
       "\n\n[fatal] agent 发生了内部错误并已恢复（不会丢会话）：boom\n如果连续出现请把 session id "
       "给我，需要看代码层调用栈。\n"},
      {{NoticeCode::kClassifierFailure, {"status=401 from p", "/d/x.txt"}},
       "⚠ 后台 classifier 自动压缩失败：status=401 from p\n模型名、供应商名、路径或 Key 配置不对 — "
       "检查失败模型对应的 provider/model 配置。\n详情：/d/x.txt"},
      {{NoticeCode::kClassifierFailure, {"odd", ""}},
       "⚠ 后台 classifier 自动压缩失败：odd\n见 dump 文件诊断（XML 是否被供应商 413、解析格式是否变了等）。"},
      {{NoticeCode::kUnboundedGrowth, {"bad\nxml"}},
       "⚠ 自动压缩失败：压缩模型的回复无法解析（bad xml）。之后只会退避重试，历史会继续增长，请求可能超出模型的上下文窗口。"
       "建议在 config.toml 的 [compression] 中设置 enable = true 和 trigger_token_ratio = 0.8，"
       "让每次请求前的轻量压缩兜底；或用 classifier_model 换一个压缩模型，也可以手动 /compact。\n"},
      // The counts are the true ones: what is kept is resent, what was
      // refused never is, and saying it will follow would be false.
      {{NoticeCode::kHistoryIndexFailing, {"mnemor error: upsert turns: disk I/O error", "2", "0"}},
       "[history] 对话记录暂时无法写入历史索引（mnemor）：mnemor error: upsert turns: disk I/O error\n已保留未写入的 2 "
       "轮，历史服务恢复后自动补发；在此之前 search_sessions 找不到它们。\n"},
      {{NoticeCode::kHistoryIndexFailing, {"mnemor error: empty user_text", "1", "3"}},
       "[history] 对话记录暂时无法写入历史索引（mnemor）：mnemor error: empty user_text\n已保留未写入的 1 "
       "轮，历史服务恢复后自动补发；在此之前 search_sessions 找不到它们。\n另有 3 轮被历史服务拒绝，不会补发。\n"},
      {{NoticeCode::kHistoryIndexFailing, {"mnemor error: upsert turns: disk I/O error", "256", "0", "44"}},
       "[history] 对话记录暂时无法写入历史索引（mnemor）：mnemor error: upsert turns: disk I/O error\n已保留未写入的 256 "
       "轮，历史服务恢复后自动补发；在此之前 search_sessions 找不到它们。\n另有 44 轮因待发队列已满被丢弃，不会补发。\n"},
  };
  std::set<NoticeCode> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NoticeCodeName(c.notice.code)));
    EXPECT_EQ(NoticeText(c.notice), c.want);
    seen.insert(c.notice.code);
  }
  for (NoticeCode code : {NoticeCode::kModelKeyRefused, NoticeCode::kModelHostUnresolved}) {
    EXPECT_TRUE(seen.count(code)) << NoticeCodeName(code) << " has no row";
    EXPECT_TRUE(TellsTurnError(code)) << NoticeCodeName(code) << " tells the turn's error";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(NoticeCode::kHistoryIndexFailing) + 3) << "a code without a row";
}

// The history notice names the daemon's own reason whatever the length of
// the paths before it: a long folder is cut, never the reason at the end.
TEST(NoticeText, TheHistoryNoticeKeepsTheDaemonsReasonPastALongPath) {
  const std::string db = "/home/" + std::string(420, 'u') + "/.pelmo/sessions/0123456789abcdef.db";
  const std::string err = "reconnect open topic: mnemor error: open " + db + ": unable to open database file";
  const std::string text = NoticeText({NoticeCode::kHistoryIndexFailing, {err, "2", "0"}});
  const std::string line = text.substr(0, text.find('\n'));
  EXPECT_TRUE(line.ends_with("0123456789abcdef.db: unable to open database file")) << line;
  EXPECT_NE(line.find("reconnect open topic: mnemor error: open /home/"), std::string::npos) << line;
  EXPECT_LT(line.size(), err.size());
}

TEST(NoticeText, MissingArgumentsReadAsEmptyAndNamesAreDistinct) {
  EXPECT_EQ(NoticeText({NoticeCode::kStreamRetry, {}}), "[模型  中断，s 后自动重试…]\n\n");
  std::set<std::string_view> names;
  for (int c = 0; c <= static_cast<int>(NoticeCode::kModelHostUnresolved); ++c) {
    const auto name = NoticeCodeName(static_cast<NoticeCode>(c));
    EXPECT_NE(name, "unknown");
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// Why a turn's context ended, as the turn's closing notice names it.
TEST(StopCauseOf, TheCancellersCauseElseTheDeadlineElseTheUser) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool deadline;                   // the context ends at a deadline
    std::optional<StopCause> first;  // written before the cancel
    std::optional<StopCause> later;  // written after it (a second canceller)
    StopCause want;
  } cases[] = {
      {"a plain cancel is the user's", false, std::nullopt, std::nullopt, StopCause::kUser},
      {"a deadline is a time limit", true, std::nullopt, std::nullopt, StopCause::kTimeLimit},
      {"a server shutdown", false, StopCause::kShutdown, std::nullopt, StopCause::kShutdown},
      {"a client gone", false, StopCause::kDisconnect, StopCause::kShutdown, StopCause::kDisconnect},
      {"a client's time limit passed on", false, StopCause::kTimeLimit, std::nullopt, StopCause::kTimeLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = std::make_shared<StopCauseCell>();
    auto [base, cancel] = c.deadline ? kit::WithTimeout(kit::Context::Background(), 1ms)
                                     : kit::WithCancel(kit::Context::Background());
    // The turn's context is a child of the one carrying the cell.
    auto [turn, turn_cancel] = kit::WithCancel(WithStopCause(base, cell));
    if (c.first) cell->Set(*c.first);
    if (!c.deadline) cancel();
    turn.Wait();
    if (c.later) cell->Set(*c.later);
    EXPECT_EQ(StopCauseOf(turn), c.want);
    EXPECT_EQ(StopCauseFromName(StopCauseName(c.want)), c.want);
    turn_cancel();
    cancel();
  }
  EXPECT_EQ(StopCauseOf(kit::Context::Background()), StopCause::kUser) << "no cell, no deadline";
}

}  // namespace
}  // namespace pelmo::agent
