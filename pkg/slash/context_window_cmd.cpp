// /context-window: shows the window the agent assumes for its model, or sets
// it in memory (through the agent, so every agent of the process sees it)
// and in the user config.toml, so it survives a restart.
//
// The file edit keeps every other byte of the file (Windows line ends
// included), takes the config file's lock so that two processes cannot lose
// each other's edit, backs the old file up first and replaces the file in one
// step. Configuration files hold credentials: the file and its backups are
// written 0600.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/state_file.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::slash::internal {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kSecretFileMode = 0600;
constexpr size_t kKeepBackups = 10;

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The line as compared: trailing "\r" ignored, trimmed.
std::string_view Cmp(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return TrimView(line);
}

bool EndsCR(std::string_view line) { return !line.empty() && line.back() == '\r'; }

// A TOML basic string starting at v[0] == '"': its decoded value, or nullopt
// when it is not terminated or holds a bad escape.
std::optional<std::string> DecodeBasic(std::string_view v) {
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= v.size()) return std::nullopt;
    switch (v[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case 'u':
      case 'U': {
        const size_t len = v[i] == 'u' ? 4 : 8;
        if (i + len >= v.size()) return std::nullopt;
        uint32_t cp = 0;
        for (size_t k = 1; k <= len; ++k) {
          const char h = v[i + k];
          cp <<= 4;
          if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
          else return std::nullopt;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        textutil::AppendRune(out, static_cast<char32_t>(cp));
        i += len;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string ShortCount(int64_t n) { return textutil::TokenCount(n, textutil::CountStyle::kReport); }

std::string Stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

std::string TomlQuote(std::string_view s) {
  const std::string valid = textutil::ToValidUTF8(s, "\xEF\xBF\xBD");
  std::string out = "\"";
  for (const char ch : valid) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::optional<std::string> TomlStringField(const std::vector<std::string_view>& lines, std::string_view key) {
  for (std::string_view raw : lines) {
    std::string_view line = Cmp(raw);
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = TrimView(line.substr(key.size()));
    if (rest.empty() || rest[0] != '=') continue;  // a longer key with the same start
    std::string_view v = TrimView(rest.substr(1));
    if (!v.empty() && v[0] == '"') return DecodeBasic(v);
    // A literal string holds its text as it is.
    if (!v.empty() && v[0] == '\'') {
      const size_t end = v.find('\'', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(v.substr(1, end - 1));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Upsert UpsertContextWindowInTOML(std::string_view text, std::string_view provider, std::string_view model,
                                 int64_t tokens) {
  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (true) {
      const size_t nl = text.find('\n', start);
      lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  Upsert u;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Cmp(lines[i]) != "[[models]]") continue;
    size_t end = i + 1;
    while (end < lines.size() && Cmp(lines[end]).substr(0, 1) != "[") ++end;
    std::vector<std::string_view> block(lines.begin() + static_cast<ptrdiff_t>(i) + 1,
                                        lines.begin() + static_cast<ptrdiff_t>(end));
    const auto name = TomlStringField(block, "name");
    const auto prov = TomlStringField(block, "provider");
    if (!name || *name != model || (prov && *prov != provider)) {
      i = end - 1;
      continue;
    }
    const std::string line_text = fmt::format("context_window = {}", tokens);
    for (size_t k = i + 1; k < end; ++k) {
      if (Cmp(lines[k]).substr(0, 14) == "context_window") {
        lines[k] = line_text + (EndsCR(lines[k]) ? "\r" : "");
        u.matched = true;
        break;
      }
    }
    if (!u.matched) {
      size_t last = i;
      for (size_t k = i + 1; k < end; ++k) {
        std::string_view c = Cmp(lines[k]);
        if (!c.empty() && c[0] != '#') last = k;
      }
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(last) + 1, line_text + (EndsCR(lines[last]) ? "\r" : ""));
      u.matched = true;
    }
    break;
  }
  if (!u.matched) {
    u.text = std::string(text);
    return u;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) u.text += '\n';
    u.text += lines[i];
  }
  return u;
}

void PruneContextWindowBackups(const std::string& config_path, size_t keep) {
  const fs::path p(config_path);
  const std::string prefix = p.filename().string() + ".bak.";
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(p.parent_path().empty() ? "." : p.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    found.emplace_back(t, it->path());
  }
  if (ec || found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.filename().string() > b.second.filename().string();  // same second: by stamp
  });
  for (size_t i = keep; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

errs::Status PersistContextWindowOverride(const std::string& path, const std::string& provider,
                                          const std::string& model, int64_t tokens) {
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (auto st = platform::EnsureDir(dir.string(), 0700); !st) return errs::Fail(errs::Error::Wrap("mkdir", st.error()));
  }
  // Every writer of config.toml in this program and in other pelmo processes
  // reads, changes and writes under this lock.
  auto lock = platform::LockStateFile(path, std::chrono::seconds(30));
  if (!lock) return errs::Fail(errs::Error::Wrap("lock " + path, lock.error()));

  auto read = platform::ReadStateFile(path);
  if (!read) return errs::Fail(errs::Errorf("读取 {}: {}", path, read.error().Text()));
  const std::string old = read->value_or(std::string());
  Upsert u = UpsertContextWindowInTOML(old, provider, model, tokens);
  if (!u.matched) {
    u.text += fmt::format("\n[[models]]\nname = {}\nprovider = {}\ncontext_window = {}\n", TomlQuote(model),
                          TomlQuote(provider), tokens);
  }
  if (!old.empty()) {
    const std::string backup = path + ".bak." + Stamp();
    if (auto st = platform::WriteFileAtomic(backup, old, kSecretFileMode); !st)
      return errs::Fail(errs::Error::Wrap("备份当前配置失败，未写入", st.error()));
    PruneContextWindowBackups(path, kKeepBackups);
  }
  return platform::WriteFileAtomic(path, u.text, kSecretFileMode);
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
