// store_bench [--max N] [--queries Q] [--dir DIR]
//
// The topic store measured directly (no websocket): one topic filled with
// synthetic turns, a mix of English and Chinese in the proportions of a
// bilingual history, to 1k, 10k and 100k turns (or --max). At each size it
// prints
//   - the index rate of the stage that reached the size (IndexTurn calls,
//     each its own transaction, tokenizing included);
//   - search latency p50 / p99 over Q queries of each kind (a frequent word,
//     a rare word, two words, a Chinese word, a boolean expression), page 1
//     of 5, as Search returns it (matching, ranking, paging);
// and once, as floors for the index rate, the tokenizer alone (index form
// of the same texts) and a bare SQLite FTS5 insert of the same token strings
// into two FTS5 tables, one transaction per turn, journal and sync settings
// as the store's.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/mnemor/store.h"
#include "pkg/mnemor/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelmo::mnemor::Store;
using pelmo::sessionproto::SearchQuery;
using pelmo::sessionproto::Timestamp;
using pelmo::sessionproto::TurnRecord;

const char* const kEnglish[] = {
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
const char* const kChinese[] = {
    "数据库", "连接", "错误", "处理", "配置", "文件", "测试", "构建", "部署", "服务器", "请求", "响应",
    "缓存", "索引", "查询", "搜索", "性能", "优化", "内存", "泄漏", "线程", "并发", "锁", "超时", "重试",
    "日志", "监控", "告警", "接口", "函数", "参数", "返回", "类型", "版本", "分支", "合并", "提交", "代码",
    "审查", "容器", "镜像", "集群", "节点", "网络", "端口", "证书", "权限", "目录", "路径", "脚本", "命令",
    "终端", "进程", "信号", "崩溃", "调试", "发布", "升级", "回滚", "备份", "恢复", "迁移", "表结构", "字段",
    "模型", "提示词", "上下文", "压缩", "摘要", "分词", "词典", "向量", "召回", "排序", "分页", "时间",
    "时区", "编码", "解码", "中文", "英文", "用户", "会话", "历史", "记录", "任务", "计划", "调度", "守护进程",
    "据说", "很快", "为什么", "怎么", "可以", "应该", "需要", "问题", "方案", "建议"};

constexpr size_t kEn = std::size(kEnglish);
constexpr size_t kZh = std::size(kChinese);

// Word ranks drawn with probability about 1/(rank+1), like word use.
class Zipf {
 public:
  explicit Zipf(size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_.push_back(sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

std::string Sentence(std::mt19937_64& rng, const Zipf& en, const Zipf& zh, int words) {
  std::string out;
  const bool chinese = rng() % 3 == 0;  // a third of the texts are mostly Chinese
  for (int i = 0; i < words; ++i) {
    if (chinese && rng() % 4 != 0) {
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

TurnRecord MakeTurn(int64_t n, std::mt19937_64& rng, const Zipf& en, const Zipf& zh) {
  TurnRecord t;
  t.session_id = "session-" + std::to_string(n / 40);
  t.turn_idx = n % 40;
  t.turn_at = Timestamp::FromTimePoint(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + n * 60)));
  t.user_text = Sentence(rng, en, zh, 8 + static_cast<int>(rng() % 40));
  t.reply_snip = Sentence(rng, en, zh, 40 + static_cast<int>(rng() % 80));
  if (rng() % 2 == 0) t.keywords = {kEnglish[en(rng) % kEn], kChinese[zh(rng) % kZh]};
  return t;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "store_bench: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// The floor: the same token strings into two bare FTS5 tables, one
// transaction per turn.
double BareFTSRate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tokens) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  double rate = 0;
  if (Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") &&
      Exec(db,
           "CREATE VIRTUAL TABLE a USING fts5(tokens, tokenize='unicode61');"
           "CREATE VIRTUAL TABLE b USING fts5(tokens, tokenize='unicode61');")) {
    sqlite3_stmt* ia = nullptr;
    sqlite3_stmt* ib = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO a(rowid, tokens) VALUES(?, ?)", -1, &ia, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO b(rowid, tokens) VALUES(?, ?)", -1, &ib, nullptr);
    const auto start = Clock::now();
    int64_t id = 0;
    for (const auto& [user, reply] : tokens) {
      ++id;
      Exec(db, "BEGIN IMMEDIATE");
      for (auto [st, text] : {std::pair{ia, &user}, std::pair{ib, &reply}}) {
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_text(st, 2, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      Exec(db, "COMMIT");
    }
    rate = static_cast<double>(tokens.size()) / Seconds(Clock::now() - start);
    sqlite3_finalize(ia);
    sqlite3_finalize(ib);
  }
  sqlite3_close(db);
  return rate;
}

struct QueryKind {
  const char* name;
  std::vector<std::string> texts;
};

std::vector<QueryKind> Queries(int per_kind, std::mt19937_64& rng) {
  std::vector<QueryKind> kinds = {{"frequent word", {}},
                                  {"rare word", {}},
                                  {"two words", {}},
                                  {"chinese word", {}},
                                  {"boolean", {}}};
  for (int i = 0; i < per_kind; ++i) {
    kinds[0].texts.push_back(kEnglish[9 + rng() % 10]);  // ranks 9-18: in a large share of turns
    kinds[1].texts.push_back(kEnglish[kEn - 60 + rng() % 60]);
    kinds[2].texts.push_back(std::string(kEnglish[20 + rng() % 60]) + " " + kEnglish[20 + rng() % 60]);
    kinds[3].texts.push_back(kChinese[rng() % 30]);
    kinds[4].texts.push_back(std::string("(") + kEnglish[30 + rng() % 80] + " || " + kChinese[rng() % 40] +
                             ") && " + kEnglish[20 + rng() % 100]);
  }
  return kinds;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t max_turns = 100000;
  int per_kind = 100;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max" && i + 1 < argc) {
      max_turns = std::atoll(argv[++i]);
    } else if (a == "--queries" && i + 1 < argc) {
      per_kind = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: store_bench [--max N] [--queries Q] [--dir DIR]\n");
      return 2;
    }
  }
  auto& tk = pelmo::mnemor::Default();
  if (auto st = tk.Init(); !st) {
    std::fprintf(stderr, "store_bench: tokenizer init: %s\n", st.error().Text().c_str());
    return 1;
  }
  bool own_dir = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    own_dir = true;
  }
  const std::string db_path = dir + "/0123456789abcdef.db";
  const std::string floor_path = dir + "/floor.db";

  std::mt19937_64 rng(20260131);
  const Zipf en(kEn), zh(kZh);
  std::vector<TurnRecord> turns;
  turns.reserve(static_cast<size_t>(max_turns));
  for (int64_t n = 0; n < max_turns; ++n) turns.push_back(MakeTurn(n, rng, en, zh));
  const auto kinds = Queries(per_kind, rng);

  // Tokenizer alone: the index form of each turn's user text and reply.
  std::vector<std::pair<std::string, std::string>> tokens;
  tokens.reserve(turns.size());
  const auto tok_start = Clock::now();
  for (const auto& t : turns) tokens.emplace_back(tk.TokensForIndex(t.user_text), tk.TokensForIndex(t.reply_snip));
  const double tok_rate = static_cast<double>(turns.size()) / Seconds(Clock::now() - tok_start);
  const double floor_rate = BareFTSRate(floor_path, tokens);
  tokens.clear();

  auto store = pelmo::mnemor::OpenStore(db_path, tk);
  if (!store) {
    std::fprintf(stderr, "store_bench: %s\n", store.error().Text().c_str());
    return 1;
  }
  std::printf("topic store, one topic, %lld turns at most, %d queries per kind, page size 5\n",
              static_cast<long long>(max_turns), per_kind);
  std::printf("floors over all %lld turns: tokenizer alone %.0f turns/s; bare FTS5 insert %.0f turns/s\n\n",
              static_cast<long long>(max_turns), tok_rate, floor_rate);

  int64_t done = 0;
  for (int64_t size : {int64_t{1000}, int64_t{10000}, int64_t{100000}}) {
    size = std::min(size, max_turns);
    if (size <= done) break;
    const int64_t stage_start = done;
    const auto start = Clock::now();
    for (; done < size; ++done) {
      if (auto st = (*store)->IndexTurn(turns[static_cast<size_t>(done)]); !st) {
        std::fprintf(stderr, "store_bench: index: %s\n", st.error().Text().c_str());
        return 1;
      }
    }
    const double rate = static_cast<double>(size - stage_start) / Seconds(Clock::now() - start);
    struct stat st {}, wal {};
    ::stat(db_path.c_str(), &st);
    ::stat((db_path + "-wal").c_str(), &wal);
    std::printf("%lld turns: index %.0f turns/s (turns %lld to %lld), database %.1f MB + WAL %.1f MB\n",
                static_cast<long long>(size), rate, static_cast<long long>(stage_start + 1),
                static_cast<long long>(size), static_cast<double>(st.st_size) / 1e6,
                static_cast<double>(wal.st_size) / 1e6);
    std::printf("  %-14s %9s %9s %9s\n", "query", "p50 ms", "p99 ms", "hits");
    std::vector<double> all;
    for (const auto& kind : kinds) {
      std::vector<double> ms;
      double hits = 0;
      for (const auto& text : kind.texts) {
        SearchQuery q;
        q.text = text;
        const auto qs = Clock::now();
        auto r = (*store)->Search(q);
        ms.push_back(Seconds(Clock::now() - qs) * 1000);
        if (!r) {
          std::fprintf(stderr, "store_bench: search %s: %s\n", text.c_str(), r.error().Text().c_str());
          return 1;
        }
        hits += static_cast<double>(r->total);
      }
      all.insert(all.end(), ms.begin(), ms.end());
      std::printf("  %-14s %9.3f %9.3f %9.0f\n", kind.name, Percentile(ms, 0.5), Percentile(ms, 0.99),
                  hits / static_cast<double>(kind.texts.size()));
    }
    std::printf("  %-14s %9.3f %9.3f\n\n", "all", Percentile(all, 0.5), Percentile(all, 0.99));
  }
  store->reset();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
