// The synthetic history the history-daemon benchmarks index: turns in a mix
// of English and Chinese in the proportions of a bilingual history, words
// drawn with Zipf-like frequencies, and the query kinds searched at each
// size. Deterministic for a given seed, so runs and programs compare.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pkg/sessionproto/records.h"

namespace pelmo::bench {

using sessionproto::Timestamp;
using sessionproto::TurnRecord;

// The position of a word is its frequency rank: Zipf draws index 0 most often. Queries also picks
// words by fixed index ranges, so reordering or inserting words changes both the generated history
// and what its query kinds stand for.
inline const char* const kEnglish[] = {
    "the", "to", "and", "a", "of", "in", "is", "it", "for", "this", "that", "with", "on", "file", "error", "test",
    "build", "function", "code", "config", "run", "fix", "add", "use", "server", "request", "response", "data",
    "value", "type", "return", "update", "change", "path", "command", "output", "input", "message", "handler",
    "client", "api", "json", "string", "list", "map", "key", "index", "query", "search", "database", "table",
    "column", "row", "schema", "migration", "docker", "compose", "container", "image", "kubernetes", "pod",
    "deployment", "service", "ingress", "cluster", "node", "npm", "package", "module", "import", "export",
    "class", "method", "interface", "struct", "pointer", "memory", "leak", "thread", "mutex", "lock", "race",
    "deadlock", "timeout", "retry", "backoff", "socket", "connection", "websocket", "http", "header", "cookie",
    "token", "auth", "login", "session", "cache", "redis", "postgres", "sqlite", "mysql", "kafka", "queue",
    "worker", "job", "cron", "schedule", "log", "logger", "trace", "span", "metric", "alert", "dashboard",
    "panel", "widget", "button", "layout", "css", "html", "react", "component", "state", "props", "hook",
    "effect", "render", "router", "route", "page", "form", "validate", "parse", "serialize", "encode", "decode",
    "utf8", "unicode", "regex", "pattern", "match", "replace", "split", "join", "trim", "format", "print",
    "debug", "release", "version", "tag", "branch", "merge", "rebase", "commit", "diff", "patch", "review",
    "ci", "pipeline", "artifact", "cmake", "ninja", "compiler", "linker", "warning", "flag", "option",
    "argument", "default", "environment", "variable", "secret", "permission", "owner", "directory", "folder",
    "symlink", "mount", "volume", "disk", "cpu", "latency", "throughput", "benchmark", "profile", "flamegraph",
    "allocation", "vector", "hash", "tree", "graph", "sort", "binary", "heap", "stack", "overflow", "segfault",
    "crash", "core", "dump", "signal", "process", "fork", "exec", "pipe", "stdin", "stdout", "stderr", "tty",
    "terminal", "shell", "bash", "script", "python", "golang", "rust", "cpp", "template", "generic", "trait",
    "lifetime", "borrow", "async", "await", "future", "promise", "callback", "event", "loop", "tick", "timer",
    "clock", "date", "timezone", "locale", "translate", "tokenizer", "segmenter", "dictionary", "embedding",
    "vectorstore", "recall", "prompt", "model", "provider", "stream", "chunk", "delta", "usage", "budget",
    "quota", "limit", "ratelimit", "throttle", "proxy", "tls", "certificate", "dns", "firewall", "port",
    "loopback", "daemon", "pidfile", "healthcheck", "shutdown", "graceful", "idle", "watchdog", "orchestrator",
    "terraform", "ansible", "helm", "grafana", "prometheus", "opentelemetry", "jaeger", "zipkin", "fluentd"};
// Ranked by position like the English list. Queries draws from the first 30 and the first 40
// entries, so the list must not become shorter than 40.
inline const char* const kChinese[] = {
    "数据库", "连接", "错误", "处理", "配置", "文件", "测试", "构建", "部署", "服务器", "请求", "响应",
    "缓存", "索引", "查询", "搜索", "性能", "优化", "内存", "泄漏", "线程", "并发", "锁", "超时", "重试",
    "日志", "监控", "告警", "接口", "函数", "参数", "返回", "类型", "版本", "分支", "合并", "提交", "代码",
    "审查", "容器", "镜像", "集群", "节点", "网络", "端口", "证书", "权限", "目录", "路径", "脚本", "命令",
    "终端", "进程", "信号", "崩溃", "调试", "发布", "升级", "回滚", "备份", "恢复", "迁移", "表结构", "字段",
    "模型", "提示词", "上下文", "压缩", "摘要", "分词", "词典", "向量", "召回", "排序", "分页", "时间",
    "时区", "编码", "解码", "中文", "英文", "用户", "会话", "历史", "记录", "任务", "计划", "调度", "守护进程",
    "据说", "很快", "为什么", "怎么", "可以", "应该", "需要", "问题", "方案", "建议"};

// Queries reads English indexes up to 119 (20 + 99), so this must stay at 120 or more.
inline constexpr size_t kEn = std::size(kEnglish);
inline constexpr size_t kZh = std::size(kChinese);

// Word ranks drawn with probability about 1/(rank+1), like word use.
class Zipf {
 public:
  // Stores running sums of 1/rank and divides them by the total. For n = 3 the sums 1, 1.5 and
  // 1.833 become 0.545, 0.818 and 1. The last entry is exactly 1, being the total divided by
  // itself, which is what keeps every draw in range.
  explicit Zipf(size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_.push_back(sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf_) c /= sum;
  }
  // Picks the first entry not below a uniform draw, by binary search. With the three entries
  // above, u = 0.6 passes 0.545 and stops at 0.818, giving rank 1. The result is below n for any n
  // above 0.
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// The order and number of draws from rng are part of the result: one more or one fewer shifts
// every later text made from the same generator, and the benches no longer index the same history.
inline std::string Sentence(std::mt19937_64& rng, const Zipf& en, const Zipf& zh, int words) {
  std::string out;
  const bool chinese = rng() % 3 == 0;  // a third of the texts are mostly Chinese
  for (int i = 0; i < words; ++i) {
    // In a Chinese text about one word in four is still English. The test stops early for English
    // texts, which therefore use no draw here.
    if (chinese && rng() % 4 != 0) {
      // Chinese words are appended without a space, also after an English word. The modulo changes
      // nothing while zh was built with kZh, and keeps the index in range if it was built larger.
      out += kChinese[zh(rng) % kZh];
      if (rng() % 8 == 0) out += "，";
    } else {
      if (!out.empty()) out += ' ';
      out += kEnglish[en(rng) % kEn];
      if (rng() % 10 == 0) out += '.';
    }
  }
  return out;
}

// The session, index and time follow from n alone, while the texts depend on what rng has already
// produced, so turns must be made in the same order to come out the same. For n = 85 the session
// is "session-2" and the index 5.
inline TurnRecord MakeTurn(int64_t n, std::mt19937_64& rng, const Zipf& en, const Zipf& zh) {
  TurnRecord t;
  t.session_id = "session-" + std::to_string(n / 40);
  t.turn_idx = n % 40;
  // Turns lie one minute apart, so time rises with n across sessions too.
  t.turn_at = Timestamp::FromTimePoint(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + n * 60)));
  // The length is drawn before the words: 8 to 47 for the user's text, 40 to 119 for the reply.
  t.user_text = Sentence(rng, en, zh, 8 + static_cast<int>(rng() % 40));
  t.reply_snip = Sentence(rng, en, zh, 40 + static_cast<int>(rng() % 80));
  // Half of the turns carry one English and one Chinese keyword; the others keep the field as it
  // was constructed.
  if (rng() % 2 == 0) t.keywords = {kEnglish[en(rng) % kEn], kChinese[zh(rng) % kZh]};
  return t;
}

// The p-th fraction (0.5, 0.99) of the samples, nearest rank.
inline double Percentile(std::vector<double> v, double p) {
  // No samples give 0, so Report can print a line for an empty set.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Five samples at p = 0.5 give ceil(2.5) - 1 = 2, the middle one; 200 samples at 0.99 give index
  // 197. p must be above 0, since the subtraction is unsigned.
  const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The queries searched at each size, per_kind of each kind.
struct QueryKind {
  const char* name;
  std::vector<std::string> texts;
};

// The pushes below address the kinds by number, so they must match the order of this list.
inline std::vector<QueryKind> Queries(int per_kind, std::mt19937_64& rng) {
  std::vector<QueryKind> kinds = {{"frequent word", {}},
                                  {"rare word", {}},
                                  {"two words", {}},
                                  {"chinese word", {}},
                                  {"boolean", {}}};
  for (int i = 0; i < per_kind; ++i) {
    kinds[0].texts.push_back(kEnglish[9 + rng() % 10]);  // ranks 9-18: in a large share of turns
    // The last 60 entries, which Zipf draws least often.
    kinds[1].texts.push_back(kEnglish[kEn - 60 + rng() % 60]);
    // Both words come from indexes 20 to 79 and may turn out to be the same one.
    kinds[2].texts.push_back(std::string(kEnglish[20 + rng() % 60]) + " " + kEnglish[20 + rng() % 60]);
    kinds[3].texts.push_back(kChinese[rng() % 30]);
    // Gives queries such as "(docker || 缓存) && server", mixing both languages in one expression.
    kinds[4].texts.push_back(std::string("(") + kEnglish[30 + rng() % 80] + " || " + kChinese[rng() % 40] +
                             ") && " + kEnglish[20 + rng() % 100]);
  }
  return kinds;
}

}  // namespace pelmo::bench
