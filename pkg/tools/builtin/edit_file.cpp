#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/platform/fd.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/backup.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/masked_writes.h"
#include "pkg/tools/builtin/model_view.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pkg/tools/builtin/scan.h"

namespace pelmo::tools::builtin {
namespace {

// ---- exact ----

size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ---- regex ----

bool IsNameRune(char32_t r) { return r == '_' || textutil::IsLetterOrDigit(r); }

// One "$name" / "${name}" reference at the start of s (after the "$").
struct TemplateRef {
  bool ok = false;
  std::string_view name;
  int num = -1;  // group number, or -1 for a name
  size_t consumed = 0;
};

TemplateRef ExtractRef(std::string_view s) {
  TemplateRef ref;
  if (s.empty()) return ref;
  bool brace = false;
  size_t i = 0;
  if (s[0] == '{') {
    brace = true;
    i = 1;
  }
  const size_t start = i;
  while (i < s.size()) {
    textutil::DecodedRune d = textutil::DecodeRune(s.substr(i));
    if (!IsNameRune(d.rune) || (d.rune == textutil::kRuneError && d.width == 1)) break;
    i += d.width;
  }
  if (i == start) return ref;
  ref.name = s.substr(start, i - start);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return ref;
    ++i;
  }
  int num = 0;
  for (char c : ref.name) {
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (ref.name[0] == '0' && ref.name.size() > 1) num = -1;
  ref.num = num;
  ref.consumed = i;
  ref.ok = true;
  return ref;
}

// Expands a replacement template the way Go's Regexp.Expand does.
std::string ExpandTemplate(std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& groups) {
  std::string out;
  const auto& names = re.NamedCapturingGroups();
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    TemplateRef ref = ExtractRef(tmpl);
    if (!ref.ok) {
      out.push_back('$');
      continue;
    }
    tmpl.remove_prefix(ref.consumed);
    int index = ref.num;
    if (index < 0) {
      auto it = names.find(std::string(ref.name));
      index = it == names.end() ? -1 : it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out.append(groups[index].data(), groups[index].size());
    }
  }
  out.append(tmpl);
  return out;
}

// ---- line offsets ----

// The byte offset where 0-based line k of text starts (text.size() + 1 when
// the text has fewer lines).
size_t LineStart(std::string_view text, int64_t k) {
  if (k <= 0) return 0;
  size_t pos = 0;
  int64_t need = k;
  constexpr size_t kBlock = 1 << 16;
  while (pos < text.size()) {
    size_t len = std::min(kBlock, text.size() - pos);
    int64_t nls = static_cast<int64_t>(CountNewlines(text.data() + pos, len));
    if (nls < need) {
      need -= nls;
      pos += len;
      continue;
    }
    const char* p = text.data() + pos;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p));
      if (--need == 0) return static_cast<size_t>(nl - text.data()) + 1;
      p = nl + 1;
    }
  }
  return text.size() + 1;
}

// Walks lines forward from a known line start.
class LineCursor {
 public:
  LineCursor(std::string_view text, size_t start) : text_(text), pos_(start) {}
  std::string_view Next() {
    if (pos_ > text_.size()) return {};
    const char* base = text_.data() + pos_;
    const void* nl = std::memchr(base, '\n', text_.size() - pos_);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_;
};

int64_t LineCount(std::string_view text) { return static_cast<int64_t>(CountNewlines(text.data(), text.size())) + 1; }

// ---- the model's view ----

// The edit found in what the model was shown of a file (shown) made on the
// file's own bytes (raw): each place it replaced is moved to where it
// stands in raw. A place that touches a mask is refused: the model never
// saw the secret's bytes there, and changing them would lose the secret.
errs::Result<std::string> OntoRawBytes(const ShownText& shown, std::string_view raw, const EditOutcome& edit,
                                       const std::string& path) {
  std::string out;
  out.reserve(raw.size() + edit.content.size());
  size_t copied = 0;  // raw bytes before this are in out already
  for (const EditOutcome::Replaced& r : edit.replaced) {
    if (const ShownText::Mask* m = shown.Touched(r.begin, r.end)) {
      const size_t line = CountNewlines(shown.text().data(), m->begin) + 1;
      return errs::Fail(fmt::format(
          "refused: the text this edit replaces in {} runs into {} on line {}, the mask a secret of pelmo's (an API "
          "key or token) was shown as; the edit would change a secret you never saw. Nothing was written. Edit the "
          "text beside the mask, or ask the user to change that part themselves.",
          path, m->shown, line));
    }
    const size_t begin = shown.RawOffset(r.begin);
    out.append(raw.substr(copied, begin - copied));
    out.append(r.with);
    copied = shown.RawOffset(r.end);
  }
  out.append(raw.substr(copied));
  return out;
}

}  // namespace

errs::Result<EditOutcome> ApplyExact(std::string_view content, std::string_view old_string,
                                     std::string_view new_string, bool replace_all) {
  if (old_string.empty()) return errs::Fail("old_string required for mode=exact");
  const size_t count = CountOccurrences(content, old_string);
  if (replace_all) {
    if (count == 0) return errs::Fail("old_string not found in file");
    EditOutcome out;
    out.content.reserve(content.size() + count * new_string.size());
    out.replaced.reserve(count);
    size_t from = 0;
    for (size_t at = content.find(old_string); at != std::string_view::npos;
         at = content.find(old_string, from)) {
      out.content.append(content.substr(from, at - from));
      out.content.append(new_string);
      from = at + old_string.size();
      out.replaced.push_back({at, from, std::string(new_string)});
    }
    out.content.append(content.substr(from));
    out.summary = fmt::format("replaced {} occurrence(s)", count);
    return out;
  }
  if (count == 0) return errs::Fail("old_string not found");
  if (count > 1) {
    return errs::Fail(fmt::format("old_string matches {} locations; provide more context or set replace_all=true", count));
  }
  const size_t at = content.find(old_string);
  EditOutcome out;
  out.content.reserve(content.size() - old_string.size() + new_string.size());
  out.content.append(content.substr(0, at));
  out.content.append(new_string);
  out.content.append(content.substr(at + old_string.size()));
  out.summary = "replaced 1 occurrence";
  out.replaced.push_back({at, at + old_string.size(), std::string(new_string)});
  return out;
}

errs::Result<EditOutcome> ApplyRegex(std::string_view content, const std::string& pattern,
                                     std::string_view new_string) {
  if (pattern.empty()) return errs::Fail("pattern required for mode=regex");
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  RE2 re(pattern, opts);
  if (!re.ok()) return errs::Fail("invalid regex: " + re.error());

  // Non-overlapping matches as Go's FindAll counts them: an empty match
  // right after the previous match does not count.
  const re2::StringPiece text(content.data(), content.size());
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  std::vector<re2::StringPiece> first;
  size_t count = 0;
  size_t pos = 0;
  ptrdiff_t prev_end = -1;
  while (pos <= content.size()) {
    if (!re.Match(text, pos, content.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const size_t mstart = static_cast<size_t>(groups[0].data() - content.data());
    const size_t mend = mstart + groups[0].size();
    bool accept = true;
    if (mend == pos) {
      if (static_cast<ptrdiff_t>(mstart) == prev_end) accept = false;
      size_t width = pos < content.size() ? std::max<size_t>(1, textutil::DecodeRune(content.substr(pos)).width) : 1;
      pos += width;
    } else {
      pos = mend;
    }
    prev_end = static_cast<ptrdiff_t>(mend);
    if (accept) {
      if (count == 0) first = groups;
      ++count;
    }
  }
  if (count == 0) return errs::Fail("pattern matched 0 locations; check the regex or read_file again");
  if (count > 1) {
    return errs::Fail(fmt::format(
        "pattern matched {} locations; regex must match exactly once — refine the pattern with more context", count));
  }
  const size_t mstart = static_cast<size_t>(first[0].data() - content.data());
  const size_t mend = mstart + first[0].size();
  EditOutcome out;
  std::string replacement = ExpandTemplate(new_string, re, first);
  out.content.reserve(content.size() - first[0].size() + replacement.size());
  out.content.append(content.substr(0, mstart));
  out.content.append(replacement);
  out.content.append(content.substr(mend));
  out.summary = "replaced 1 regex match";
  out.replaced.push_back({mstart, mend, std::move(replacement)});
  return out;
}

errs::Result<EditOutcome> ApplyLineno(std::string_view content, std::string_view new_string, int64_t start_line,
                                      int64_t end_line) {
  if (start_line <= 0 || end_line <= 0) {
    return errs::Fail("start_line and end_line required for mode=lineno (both 1-based)");
  }
  if (end_line < start_line) {
    return errs::Fail(fmt::format("end_line ({}) must be >= start_line ({})", end_line, start_line));
  }
  const int64_t total = LineCount(content);
  if (start_line > total) {
    return errs::Fail(fmt::format("start_line ({}) is past end of file ({} lines)", start_line, total));
  }
  const int64_t end = std::min(end_line, total);
  EditOutcome out;
  const size_t head = LineStart(content, start_line - 1);
  out.content.append(content.substr(0, head));
  out.content.append(new_string);
  if (end < total) {
    if (new_string.empty() || new_string.back() != '\n') out.content.push_back('\n');
    out.content.append(content.substr(LineStart(content, end)));
  }
  out.summary = fmt::format("replaced lines {}-{}", start_line, end);
  return out;
}

std::string SimpleUnifiedDiff(std::string_view a_text, std::string_view b_text, std::string_view label,
                              int context) {
  const int64_t a = LineCount(a_text);
  const int64_t b = LineCount(b_text);

  // Equal leading lines, from the first differing byte.
  const size_t common = std::min(a_text.size(), b_text.size());
  size_t lead = static_cast<size_t>(
      std::mismatch(a_text.begin(), a_text.begin() + common, b_text.begin()).first - a_text.begin());
  int64_t prefix = static_cast<int64_t>(CountNewlines(a_text.data(), lead));
  {
    // The line the difference falls in is equal too when it ends there in
    // both texts (one text ends, the other has its line break).
    const bool a_ends = lead == a_text.size() || a_text[lead] == '\n';
    const bool b_ends = lead == b_text.size() || b_text[lead] == '\n';
    if (a_ends && b_ends) ++prefix;
  }
  prefix = std::min({prefix, a, b});

  // Equal trailing lines, from the last differing byte.
  size_t tail = 0;
  while (tail < common && a_text[a_text.size() - 1 - tail] == b_text[b_text.size() - 1 - tail]) ++tail;
  int64_t suffix = static_cast<int64_t>(CountNewlines(a_text.data() + a_text.size() - tail, tail));
  {
    const bool a_starts = tail == a_text.size() || a_text[a_text.size() - 1 - tail] == '\n';
    const bool b_starts = tail == b_text.size() || b_text[b_text.size() - 1 - tail] == '\n';
    if (a_starts && b_starts) ++suffix;
  }
  suffix = std::min({suffix, a - prefix, b - prefix});

  const int64_t h = std::max<int64_t>(0, prefix - context);
  const int64_t old_end = std::min(a, a - suffix + context);
  const int64_t new_end = std::min(b, b - suffix + context);

  std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ -{},{} +{},{} @@\n", label, label, h + 1, old_end - h, h + 1,
                                new_end - h);
  const int64_t body_lines = (old_end - h) + (b - suffix - prefix);
  int64_t emitted = 0;
  size_t budget = kReadFileMaxBytes;
  bool cut = false;
  auto emit = [&](char mark, std::string_view line) {
    if (cut) return;
    if (line.size() + 2 > budget) {
      cut = true;
      return;
    }
    budget -= line.size() + 2;
    out.push_back(mark);
    out.append(line);
    out.push_back('\n');
    ++emitted;
  };

  LineCursor old_lines(a_text, LineStart(a_text, h));
  for (int64_t i = h; i < prefix && !cut; ++i) emit(' ', old_lines.Next());
  for (int64_t i = prefix; i < a - suffix && !cut; ++i) emit('-', old_lines.Next());
  LineCursor new_lines(b_text, LineStart(b_text, prefix));
  for (int64_t i = prefix; i < b - suffix && !cut; ++i) emit('+', new_lines.Next());
  for (int64_t i = a - suffix; i < old_end && !cut; ++i) emit(' ', old_lines.Next());
  if (cut) out += fmt::format("... [diff cut: {} more lines not shown]\n", body_lines - emitted);
  return out;
}

std::string EditFileTool::Description() const { return ToolDescription("edit_file"); }
std::string EditFileTool::InputSchema() const { return ToolInputSchema("edit_file"); }

std::vector<LinkedTarget> EditFileTool::LinkedTargets(std::string_view input, const std::string& cwd) const {
  return LinkedTargetsOfPathArg(input, cwd);
}

errs::Result<Result> EditFileTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string path, mode, old_string, pattern, new_string;
  int64_t start_line = 0;
  int64_t end_line = 0;
  bool replace_all = false;
  ArgDecoder args(input);
  args.Field("path", &path)
      .Field("mode", &mode)
      .Field("old_string", &old_string)
      .Field("pattern", &pattern)
      .Field("new_string", &new_string)
      .Field("start_line", &start_line)
      .Field("end_line", &end_line)
      .Field("replace_all", &replace_all);
  if (!args.ok()) return args.InvalidArgs();
  if (mode.empty()) mode = "exact";

  auto resolved = ResolvePath(env.cwd, path);
  if (!resolved) return ErrorResult(resolved.error().Text());
  const std::string& abs = *resolved;
  if (TargetsPelmoConfigFile(abs, env.project_dir)) return ErrorResult(ConfigEditRefusal(abs));
  if (TargetsPelmoSecretFile(abs, env.project_dir)) return ErrorResult(SecretEditRefusal(abs));
  // Links are followed only where the kernel would follow them for the user.
  if (auto refused = ForeignLinkRefusal(abs)) return ErrorResult("edit: " + *refused);
  // Nothing is read from, or copied of, a file the call may not write.
  if (auto refused = UnaskedLinkRefusal(ctx, abs, env.cwd)) return ErrorResult("write: " + *refused);
  // Named in the answer: the file that really changes, when a link leads it
  // out of the working directory.
  const std::string through = LinkTargetNote(abs, env.cwd);

  if (mode != "lineno") {
    struct stat st {};
    if (::stat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      switch (CheckReadFirst(env, abs, MtimeMillis(st))) {
        case ReadFirst::kNotRead:
          return ErrorResult("file has not been read yet — call read_file first before editing " + abs);
        case ReadFirst::kModified:
          return ErrorResult("file has been modified since it was last read — call read_file again before editing " +
                             abs);
        case ReadFirst::kAllowed:
          break;
      }
    }
  }

  // Links are followed only where the kernel would follow them for the
  // user; a FIFO or device under the name never hangs the open.
  platform::UniqueFd fd;
  platform::FileInfo info;
  if (auto opened = platform::RealEnv().OpenRegularFile(abs, /*follow_links=*/true, fd, &info); !opened) {
    if (!errs::Is(opened.error(), platform::kNotRegularFile)) return ErrorResult("read: " + opened.error().Text());
    if (info.type == platform::FileInfo::Type::kDirectory) {
      return ErrorResult("read: " + PathErrorText("read", abs, EISDIR));
    }
    return ErrorResult(fmt::format("read: {} is not a regular file (a device, pipe or socket)", abs));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrorResult("read: " + PathErrorText("stat", abs, errno));
  if (st.st_size > kEditFileMaxBytes) {
    return ErrorResult("read: " + platform::FileTooLarge(abs, st.st_size, kEditFileMaxBytes).Text());
  }
  std::string old_content;
  old_content.reserve(static_cast<size_t>(st.st_size));
  // A page past the cap tells a file longer than its size says (a whole
  // page: a pseudo-file may refuse a read of one byte).
  if (const int err = platform::RealEnv().ReadAll(fd.get(), abs, old_content, kEditFileMaxBytes + 4096); err != 0) {
    return ErrorResult("read: " + PathErrorText("read", abs, err));
  }
  if (static_cast<int64_t>(old_content.size()) > kEditFileMaxBytes) {
    return ErrorResult(
        "read: " + platform::FileTooLarge(abs, static_cast<int64_t>(old_content.size()), kEditFileMaxBytes).Text());
  }
  fd.reset();

  // A text or pattern is found in what the model was shown of the file,
  // pelmo's secret values masked, as grep finds it: found in the bytes
  // themselves, "not found" against an edit made would tell whether a guess
  // of a key was right. The places found are then replaced in the file's
  // own bytes.
  const ShownText shown = mode == "lineno" ? ShownText() : ModelView(env).Shown(old_content);
  errs::Result<EditOutcome> edited = errs::Fail("");
  if (mode == "exact") {
    edited = ApplyExact(shown.text(), old_string, new_string, replace_all);
  } else if (mode == "regex") {
    edited = ApplyRegex(shown.text(), pattern, new_string);
  } else if (mode == "lineno") {
    edited = ApplyLineno(old_content, new_string, start_line, end_line);
  } else {
    return ErrorResult(fmt::format("unsupported mode {} (use exact, regex, or lineno)", textutil::Quote(mode)));
  }
  if (!edited) return ErrorResult(edited.error().Text());
  if (shown.masked()) {
    auto onto = OntoRawBytes(shown, old_content, *edited, abs);
    if (!onto) return ErrorResult(onto.error().Text());
    edited->content = std::move(*onto);
  }
  if (edited->content == old_content) {
    return ErrorResult("edit produced no change — verify new content differs from the original");
  }

  // A mask the model was shown never takes its secret's place (masked_writes.h).
  if (auto refused = MaskedWriteRefusal(abs, edited->content, old_content, env.project_dir)) {
    return ErrorResult(*refused);
  }

  // A failed copy never stops the edit; the answer says that none was kept.
  const HeldContent held{old_content, st.st_mode};
  const std::string no_backup = BackupBeforeReplacing(abs, env.project_dir, &held);
  if (auto written = WriteThroughLinks(env_, ctx, abs, env.cwd, edited->content, st.st_mode & 07777); !written) {
    return ErrorResult("write: " + written.error().Text());
  }
  if (env.read_file_record) {
    struct stat now {};
    if (::stat(abs.c_str(), &now) == 0) env.read_file_record(abs, MtimeMillis(now));
  }
  std::string diff = SimpleUnifiedDiff(old_content, edited->content, path, 3);
  if (!no_backup.empty()) diff = no_backup + "\n" + diff;
  return TextResult(
      fmt::format("edited {} ({} bytes, {}){}\n{}", abs, edited->content.size(), edited->summary, through, diff));
}

}  // namespace pelmo::tools::builtin
