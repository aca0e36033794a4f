/*
 * Changes configuration files on disk, either one key inside one TOML array-of-tables entry or the
 * whole content, and works on lines of text so that the rest keeps its layout.
 * SetTableEntryKeyInFile and WriteConfigFile both run in a fixed order: make the directory, take
 * the lock, read the old text, back it up, prune old backups, then replace the file. The lock has
 * to be held from the read to the write, or another writer's change in between would be lost. The
 * small TOML string reader and writer here serve entry matching and the appending of new entries;
 * they are not a general parser.
 */
#include "pkg/config/edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/config/source.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/state_file.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::config {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kSecretFileMode = 0600;

// The result is a view into the caller's text, so it lives only as long as that text does.
// Stripping "\r" as well lets lines of a CRLF file compare equal to lines of an LF file.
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

// Asks about the raw line: Cmp has already dropped the "\r", so the line end to restore can't be
// learned from a compared line.
bool EndsCR(std::string_view line) { return !line.empty() && line.back() == '\r'; }

// A TOML basic string starting at v[0] == '"': its decoded value, or nullopt
// when it is not terminated or holds a bad escape.
std::optional<std::string> DecodeBasic(std::string_view v) {
  // Starts at index 1 because the caller has checked the opening quote. The first unescaped quote
  // ends the value, so in "p"   # keep the result is p and the comment is not looked at.
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the very last character has nothing to escape; the check comes before v[i] is
    // read.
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
        // The last hex digit sits at i + len, so this bound must hold before the loop below
        // indexes the digits.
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
        // Surrogate halves and values above 0x10FFFF are not Unicode scalar values and have no
        // valid UTF-8 form, so they count as a bad escape.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        textutil::AppendRune(out, static_cast<char32_t>(cp));
        // Leaves i on the last digit; the for loop's own increment then moves to the character
        // after the escape.
        i += len;
        break;
      }
      default: return std::nullopt;
    }
  }
  // Reached only when the text ran out before a closing quote.
  return std::nullopt;
}

// Gives 15 characters such as 20250102_030405, the shape IsBackupSuffix looks for; change both
// together or pruning stops recognising new backups. Local time can repeat when clocks go back,
// which WriteBackup handles like any other taken name.
std::string Stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Backup suffixes our writers make: a local-time stamp, or, when a backup of
// that second exists, the Unix time in nanoseconds.
bool IsBackupSuffix(std::string_view s) {
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The stamp is eight digits, "_" and six digits. Anything else must be at least nine digits
  // throughout, so a name ending in a bare date such as 20250102 is not taken for one of ours.
  if (s.size() == 15 && s[8] == '_') return digits(s.substr(0, 8)) && digits(s.substr(9));
  return s.size() >= 9 && digits(s);
}

// Keeps old in a new backup of path. Two writes within one second must not
// share a backup (the second would replace the first's, losing the text the
// first replaced): a taken stamp name gives way to a nanosecond one.
errs::Result<std::string> WriteBackup(const std::string& path, std::string_view old) {
  // The first attempt uses the stamp, and up to seven more use the clock in nanoseconds. Adding
  // attempt keeps the names different even if the clock gives the same value twice. An error from
  // the create ends the loop at once; only a taken name leads to another try.
  std::string name = path + ".bak." + Stamp();
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto created = platform::CreateFileAtomic(name, old, kSecretFileMode);
    if (!created) return errs::Fail(created.error());
    if (*created) return name;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    name = path + ".bak." + std::to_string(ns + attempt);
  }
  return errs::Fail(errs::Errorf("no free backup name beside {}", path));
}

// True when the compared line sets key (not a longer key starting with it).
bool SetsKey(std::string_view cmp, std::string_view key) {
  // Once the prefix matches, cmp is at least as long as key, so the substr below cannot throw. For
  // key context_window, the line "context_window_note = 5" leaves "_note = 5", which does not
  // begin with "=" and is refused.
  if (cmp.substr(0, key.size()) != key) return false;
  const std::string_view rest = TrimView(cmp.substr(key.size()));
  return !rest.empty() && rest[0] == '=';
}

// Every Match is tested on its own, and the first that does not hold rejects the entry. A ref with
// an empty match list therefore accepts the first entry of its array.
bool EntryMatches(const std::vector<std::string_view>& block, const TableEntryRef& ref) {
  for (const auto& m : ref.match) {
    const auto v = TomlStringField(block, m.key);
    if (v ? *v != m.value : !m.optional) return false;
  }
  return true;
}

}  // namespace

// DecodeBasic skips the first character without looking at it, so the opening quote is checked
// here.
std::optional<std::string> TomlDecodeBasic(std::string_view v) {
  if (v.empty() || v[0] != '"') return std::nullopt;
  return DecodeBasic(v);
}

std::string TomlQuote(std::string_view s) {
  // Repairing the text first means the loop can go byte by byte: the bytes of a multi-byte
  // character are all 0x80 or above, match no case and are copied through unchanged.
  const std::string valid = textutil::ToValidUTF8(s, "\xEF\xBF\xBD");
  std::string out = "\"";
  for (const char ch : valid) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below,
    // turning every non-ASCII letter into escapes.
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

// The first line that sets key decides the result. If its value is a number or a malformed string
// the answer is nullopt, and later lines are not tried.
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
      // For 'm' the closing quote is at index 2, so one character from index 1 is taken. No
      // escapes are processed in this form.
      const size_t end = v.find('\'', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(v.substr(1, end - 1));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

TableEdit SetTableEntryKey(std::string_view text, const TableEntryRef& ref, std::string_view key,
                           std::string_view value) {
  std::vector<std::string> lines;
  {
    // Splitting on "\n" alone leaves any "\r" at the end of its line, and a text ending in "\n"
    // gives a last empty line. Joining with "\n" at the end thus restores the input exactly, with
    // or without a final line break.
    size_t start = 0;
    while (true) {
      const size_t nl = text.find('\n', start);
      lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  const std::string header = "[[" + ref.array + "]]";
  const std::string line_text = fmt::format("{} = {}", key, value);
  TableEdit e;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Cmp(lines[i]) != header) continue;
    size_t end = i + 1;
    while (end < lines.size() && Cmp(lines[end]).substr(0, 1) != "[") ++end;
    // These views point into the strings held by lines, so block is used only for matching, before
    // any line is replaced or inserted.
    const std::vector<std::string_view> block(lines.begin() + static_cast<ptrdiff_t>(i) + 1,
                                              lines.begin() + static_cast<ptrdiff_t>(end));
    if (!EntryMatches(block, ref)) {
      // The loop's increment then lands on end, the next header line, which may itself open
      // another entry of the same array.
      i = end - 1;
      continue;
    }
    for (size_t k = i + 1; k < end; ++k) {
      if (SetsKey(Cmp(lines[k]), key)) {
        // The operand lines[k] is still the old line when EndsCR looks at it, so the new text
        // takes over its line end.
        lines[k] = line_text + (EndsCR(lines[k]) ? "\r" : "");
        e.matched = true;
        break;
      }
    }
    if (!e.matched) {
      // Starting from the header means an entry with only blank or comment lines gets the key
      // directly below "[[...]]". Otherwise last ends on the final line that is neither blank nor
      // a comment, and the new line goes right after it.
      size_t last = i;
      for (size_t k = i + 1; k < end; ++k) {
        std::string_view c = Cmp(lines[k]);
        if (!c.empty() && c[0] != '#') last = k;
      }
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(last) + 1, line_text + (EndsCR(lines[last]) ? "\r" : ""));
      e.matched = true;
    }
    break;
  }
  if (!e.matched) {
    e.text = std::string(text);
    return e;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) e.text += '\n';
    e.text += lines[i];
  }
  return e;
}

void PruneConfigBackups(const std::string& config_path, size_t keep, const std::string& just_made) {
  // Through Env: a project's config.toml lies in its state folder, where
  // nothing is listed or removed by path.
  platform::Env& env = platform::RealEnv();
  // A bare file name has no parent path, so the current directory is listed instead.
  const fs::path p(config_path);
  const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  const std::string prefix = p.filename().string() + ".bak.";
  std::vector<platform::DirEntry> entries;
  // Pruning is best effort: a directory that cannot be listed, an entry that cannot be examined or
  // a failed removal is passed over, so it does not stop the write that called it.
  if (env.ListDir(dir.string(), entries) != 0) return;
  const std::string kept_name = just_made.empty() ? std::string() : fs::path(just_made).filename().string();
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> found;
  for (const auto& e : entries) {
    if (e.name.rfind(prefix, 0) != 0 || !IsBackupSuffix(std::string_view(e.name).substr(prefix.size()))) continue;
    if (e.name == kept_name) {
      // Its slot is taken whatever its time says.
      if (keep > 0) --keep;
      continue;
    }
    platform::FileInfo info;
    if (env.Stat((dir / e.name).string(), info, /*follow_links=*/false) != 0) continue;
    found.emplace_back(info.mtime, e.name);
  }
  // With keep 10 and just_made among the entries, keep has dropped to 9. Ten other backups then
  // exceed it by one, and the last after sorting newest first is removed.
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;  // same second: by stamp
  });
  for (size_t i = keep; i < found.size(); ++i) (void)env.Remove((dir / found[i].second).string());
}

errs::Status SetTableEntryKeyInFile(const std::string& path, const TableEntryRef& ref, std::string_view key,
                                    std::string_view value) {
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (auto st = platform::EnsureDir(dir.string(), 0700); !st) return errs::Fail(errs::Error::Wrap("mkdir", st.error()));
  }
  // Every writer of config.toml in this program and in other pelmo processes
  // reads, changes and writes under this lock.
  auto lock = platform::LockStateFile(path, std::chrono::seconds(30));
  if (!lock) return errs::Fail(errs::Error::Wrap("lock " + path, lock.error()));

  // The user's own file: a link into their dotfiles is read through.
  auto read = platform::RealEnv().ReadBounded(path, {.max_bytes = platform::kMaxStateFileBytes});
  if (!read) return errs::Fail(errs::Errorf("读取 {}: {}", path, read.error().Text()));
  // A missing file and an empty one both become an empty string here, so neither gets a backup
  // below. WriteConfigFile differs: it does back up an empty file that exists.
  const std::string old = *read ? std::move((*read)->data) : std::string();
  TableEdit e = SetTableEntryKey(old, ref, key, value);
  if (!e.matched) {
    // The leading line break ends a last line that has none, so the header cannot be glued onto
    // it; after a finished line it makes a blank one. All of ref's keys are written, optional ones
    // too, so the next call finds this entry and edits it.
    e.text += "\n[[" + ref.array + "]]\n";
    for (const auto& m : ref.match) e.text += m.key + " = " + TomlQuote(m.value) + "\n";
    e.text += fmt::format("{} = {}\n", key, value);
  }
  if (!old.empty()) {
    auto backup = WriteBackup(path, old);
    if (!backup) return errs::Fail(errs::Error::Wrap("备份当前配置失败，未写入", backup.error()));
    // Passing the new backup's name exempts it from removal, so the text about to be replaced is
    // still kept.
    PruneConfigBackups(path, kKeepConfigBackups, *backup);
  }
  // Only ever the user's own file, which may be a link into their dotfiles.
  return platform::WriteFileAtomicThroughLink(path, e.text, kSecretFileMode);
}

errs::Result<std::optional<std::string>> ReadConfigNoFollow(const std::string& path) {
  return detail::ReadConfigFileNoFollow(path);
}

errs::Result<std::optional<std::string>> ReadConfigLayer(const std::string& path, ConfigLinks links) {
  if (links == ConfigLinks::kRefuse) return ReadConfigNoFollow(path);
  // Looking for the file first lets a missing one return an empty optional, while failures to
  // probe or read it remain errors.
  auto present = detail::ProbeConfigFile(path);
  if (!present) return errs::Fail(present.error());
  if (*present == detail::FilePresence::kAbsent) return std::optional<std::string>();
  auto data = detail::ReadConfigFile(path);
  if (!data) return errs::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

errs::Result<ConfigWrite> WriteConfigFile(const std::string& path, std::string_view content, ConfigLinks links) {
  const fs::path dir = fs::path(path).parent_path();
  // The lock file lives beside the config, so its directory comes first.
  if (!dir.empty()) {
    if (auto st = platform::EnsureDir(dir.string(), 0700); !st) return errs::Fail(errs::Errorf("mkdir: {}", st.error().Text()));
  }
  // Taken before the read and held until the function returns, so the backup holds the text this
  // write replaces as far as writers using the lock are concerned.
  auto lock = platform::LockStateFile(path, std::chrono::seconds(30));
  if (!lock) return errs::Fail(errs::Error::Wrap("lock " + path, lock.error()));
  ConfigWrite out;
  auto read = ReadConfigLayer(path, links);
  if (!read) return errs::Fail(errs::Errorf("备份当前配置失败，未写入：{}", read.error().Text()));
  if (read->has_value()) {
    auto backup = WriteBackup(path, **read);
    if (!backup) return errs::Fail(errs::Errorf("备份当前配置失败，未写入：{}", backup.error().Text()));
    out.backup = std::move(*backup);
    // Uses out.backup because *backup was moved from just above; passing that string instead would
    // lose the new backup's exemption.
    PruneConfigBackups(path, kKeepConfigBackups, out.backup);
  }
  // The same links value governs the read and the write, so with kFollow the text backed up and
  // the file replaced are both those the link names.
  auto st = links == ConfigLinks::kFollow ? platform::WriteFileAtomicThroughLink(path, content, kSecretFileMode)
                                          : platform::WriteFileAtomic(path, content, kSecretFileMode);
  if (!st) return errs::Fail(errs::Errorf("写入失败：{}", st.error().Text()));
  out.bytes = content.size();
  return out;
}

}  // namespace pelmo::config
