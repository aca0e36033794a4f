#include "pkg/config/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/fd.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::config::detail {
namespace {

std::string SysText(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

std::string_view FileKind(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Why stat fails on a path that lstat can see: the last component is a link
// that leads nowhere.
std::string UnreachableLink(const std::string& path, int err) {
  if (err == ENOENT) return fmt::format("stat {}: dangling symbolic link", path);
  return SysText("stat", path, err);
}

bool BareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Code points that toml++ 3.3's whitespace table has no answer for: asked
// whether one is whitespace, it reaches a point it marks unreachable
// (undefined behaviour). It asks for every character outside strings and
// comments, after a backslash in a multi-line string, and for the first
// character after a line-ending backslash.
bool ParserCannotClassify(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// What the parser takes as whitespace beyond ASCII: it skips these too after
// a line-ending backslash.
bool ParserNonASCIIWhitespace(char32_t c) {
  return c == 0xA0 || c == 0x85 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 ||
         c == 0xFEFF;
}

// A lexical pass over text already known to be UTF-8. It follows only what
// makes the parser recurse (the dotted parts of each key and [table] header,
// the arrays and inline tables a value opens) and where non-ASCII text
// stands. It never judges syntax otherwise; what it does not understand is
// left for the parser to report.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  errs::Status Run() {
    // A byte-order mark is only ever allowed first.
    if (text_.substr(0, 3) == "\xef\xbb\xbf") i_ = 3;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        NewLine(i_ + 1);
        ++i_;
        in_bare_ = false;
        // Inline tables end on their line, but arrays may span lines.
        if (stack_.empty()) {
          key_mode_ = true;
          in_header_ = false;
          parts_ = 0;
        }
        continue;
      }
      if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
        continue;
      }
      // A quote inside a bare value (0.E/"x) is read by the parser as part of
      // that value, not as the start of a string.
      if ((c == '"' || c == '\'') && !in_bare_) {
        if (auto st = SkipString(); !st) return st;
        if (key_mode_ && parts_ == 0) parts_ = 1;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        return errs::Fail(fmt::format("{}: character U+{:04X} outside a string or comment", Where(),
                                      static_cast<uint32_t>(RuneHere())));
      }
      ++i_;
      if (auto st = key_mode_ ? Key(c) : Value(c); !st) return st;
    }
    return {};
  }

 private:
  struct Frame {
    bool table;  // an inline table ({...}); else an array
    int depth;   // level of the values directly inside it
  };

  int Level() const { return stack_.empty() ? header_ : stack_.back().depth; }
  char32_t RuneHere() const { return textutil::DecodeRune(text_.substr(i_)).rune; }

  errs::Status TooDeep() const {
    return errs::Fail(fmt::format("line {}: keys, tables and arrays nested more than {} levels deep",
                                  line_, kMaxConfigDepth));
  }

  // "line L, column C" of the current position, C counted in characters.
  std::string Where() const {
    size_t column = 1;
    for (size_t k = line_start_; k < i_; ++k) {
      if (!textutil::IsContinuationByte(static_cast<unsigned char>(text_[k]))) ++column;
    }
    return fmt::format("line {}, column {}", line_, column);
  }

  void NewLine(size_t start) {
    ++line_;
    line_start_ = start;
  }

  errs::Status Key(char c) {
    if (BareKeyChar(c)) {
      if (parts_ == 0) parts_ = 1;
    } else if (c == '.') {
      // A header starts from the top; a key from the table it is in.
      if (++parts_ + (in_header_ ? 0 : Level()) > kMaxConfigDepth) return TooDeep();
    } else if (c == '=' && !in_header_) {
      value_depth_ = Level() + (parts_ == 0 ? 1 : parts_);
      key_mode_ = false;
      parts_ = 0;
    } else if (c == '[' && stack_.empty() && parts_ == 0) {
      in_header_ = true;  // a second '[' ([[array]]) changes nothing
    } else if (c == ']' && in_header_) {
      header_ = parts_ == 0 ? 1 : parts_;
      in_header_ = false;
      parts_ = 0;
    } else if (c == '}' && !stack_.empty() && stack_.back().table) {
      stack_.pop_back();  // {} or a trailing comma
      key_mode_ = false;
      value_depth_ = Level();
    }
    return {};
  }

  errs::Status Value(char c) {
    // A bare value (number, boolean, date) runs to the next character the
    // parser takes as its end; brackets inside it open nothing.
    const bool terminator = c == ' ' || c == '\t' || c == '\r' || c == ',' || c == ']' || c == '}';
    if (in_bare_ && !terminator) return {};
    in_bare_ = false;
    if (!terminator && c != '[' && c != '{' && c != '=') {
      in_bare_ = true;
      return {};
    }
    if (c == '[' || c == '{') {
      const int depth = value_depth_ + 1;
      if (depth > kMaxConfigDepth) return TooDeep();
      stack_.push_back({c == '{', depth});
      value_depth_ = depth;
      if (c == '{') {
        key_mode_ = true;
        parts_ = 0;
      }
    } else if ((c == ']' || c == '}') && !stack_.empty() && stack_.back().table == (c == '}')) {
      stack_.pop_back();
      value_depth_ = Level();
    } else if (c == ',' && !stack_.empty()) {
      if (stack_.back().table) {
        key_mode_ = true;
        parts_ = 0;
      } else {
        value_depth_ = stack_.back().depth;
      }
    }
    return {};
  }

  // Skips the string whose quote is at i_, leaving i_ just past it (or at
  // the end when it is unterminated).
  errs::Status SkipString() {
    const char quote = text_[i_];
    const bool basic = quote == '"';
    const std::string_view delim = basic ? std::string_view("\"\"\"") : std::string_view("'''");
    const bool multi = text_.substr(i_, 3) == delim;
    i_ += multi ? 3 : 1;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        if (!multi) return {};  // a one-line string ends at the line; the parser reports it
        NewLine(i_ + 1);
      }
      if (basic && c == '\\') {
        if (auto st = Escape(multi); !st) return st;
        continue;
      }
      if (c != quote) {
        ++i_;
        continue;
      }
      if (!multi) {
        ++i_;
        return {};
      }
      if (text_.substr(i_, 3) == delim) {
        i_ += 3;
        // Up to two quotes may close against the delimiter ("""a"""").
        for (int extra = 0; extra < 2 && i_ < text_.size() && text_[i_] == quote; ++extra) ++i_;
        return {};
      }
      ++i_;
    }
    return {};
  }

  // Skips a backslash in a basic string and what it escapes.
  errs::Status Escape(bool multi) {
    ++i_;
    if (i_ >= text_.size()) return {};
    const char next = text_[i_];
    if (static_cast<unsigned char>(next) >= 0x80) {
      return errs::Fail(fmt::format("{}: invalid escape sequence", Where()));
    }
    if (!multi || !Blank(next)) {
      if (next != '\n') ++i_;  // \" and \\ must not end the string
      return {};
    }
    // A line-ending backslash: blanks and line breaks up to the next
    // character are dropped, and the parser asks whether that one is
    // whitespace too.
    while (i_ < text_.size()) {
      if (Blank(text_[i_])) {
        if (text_[i_] == '\n') NewLine(i_ + 1);
        ++i_;
      } else if (static_cast<unsigned char>(text_[i_]) >= 0x80 && ParserNonASCIIWhitespace(RuneHere())) {
        i_ += textutil::DecodeRune(text_.substr(i_)).width;
      } else {
        break;
      }
    }
    if (i_ < text_.size() && static_cast<unsigned char>(text_[i_]) >= 0x80 &&
        ParserCannotClassify(RuneHere())) {
      return errs::Fail(fmt::format(
          "{}: character U+{:04X} right after a line-ending backslash cannot be read; write it as "
          "\\u{:04X}",
          Where(), static_cast<uint32_t>(RuneHere()), static_cast<uint32_t>(RuneHere())));
    }
    return {};
  }

  std::string_view text_;
  size_t i_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  std::vector<Frame> stack_;
  int header_ = 0;       // parts of the current [table] header
  int parts_ = 0;        // dotted parts of the key being read
  int value_depth_ = 0;  // level of the value being read
  bool key_mode_ = true;
  bool in_header_ = false;
  bool in_bare_ = false;  // inside a bare value
};

// The parser is shown UTF-8 only: its readers assume well-formed sequences.
errs::Status CheckUTF8(std::string_view text) {
  int line = 1;
  size_t line_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '\n') {
        ++line;
        line_start = i + 1;
      }
      ++i;
      continue;
    }
    const textutil::DecodedRune r = textutil::DecodeRune(text.substr(i));
    if (r.rune == textutil::kRuneError && r.width == 1) {
      return errs::Fail(fmt::format(
          "line {}, column {}: invalid UTF-8 (byte 0x{:02x}); configuration files must be UTF-8",
          line, i - line_start + 1, b));
    }
    i += r.width;
  }
  return {};
}

}  // namespace

errs::Result<FilePresence> ProbeConfigFile(const std::string& path, platform::Env& env) {
  platform::FileInfo lst;
  if (const int err = env.Stat(path, lst, /*follow_links=*/false); err != 0) {
    // ENOTDIR: a directory above is a regular file, so no file can be there.
    if (err != ENOENT && err != ENOTDIR) return errs::Fail(SysText("stat", path, err));
    // Nothing there. But a directory above it that is itself a dangling link
    // hides the file rather than lacking it.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    platform::FileInfo dst;
    if (!dir.empty() && env.Stat(dir, dst, /*follow_links=*/false) == 0 &&
        dst.type == platform::FileInfo::Type::kSymlink) {
      if (const int link_err = env.Stat(dir, dst); link_err != 0) return errs::Fail(UnreachableLink(dir, link_err));
    }
    return FilePresence::kAbsent;
  }
  platform::FileInfo st = lst;
  if (lst.type == platform::FileInfo::Type::kSymlink) {
    if (const int err = env.Stat(path, st); err != 0) return errs::Fail(UnreachableLink(path, err));
  }
  if (st.type == platform::FileInfo::Type::kDirectory) return FilePresence::kAbsent;
  return FilePresence::kPresent;
}

namespace {

// Reads the open file fd (opened on path) under the rules of ReadConfigFile.
errs::Result<std::string> ReadOpenConfigFile(platform::UniqueFd& fd, const std::string& path, platform::Env& env) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errs::Fail(SysText("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return errs::Fail(SysText("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return errs::Fail(
        fmt::format("read {}: {}, not a regular file; refusing to read it", path, FileKind(st.st_mode)));
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxConfigBytes) {
    return errs::Fail(fmt::format("read {}: file is {} bytes, larger than the {} bytes allowed",
                                  path, st.st_size, kMaxConfigBytes));
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    if (const int err = env.ReadSome(fd.get(), path, buf, sizeof buf, n); err != 0) {
      return errs::Fail(SysText("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, n);
    // The file may grow while it is read.
    if (data.size() > kMaxConfigBytes) {
      return errs::Fail(fmt::format("read {}: file is larger than the {} bytes allowed", path,
                                    kMaxConfigBytes));
    }
  }
  return data;
}

}  // namespace

errs::Result<std::string> ReadConfigFile(const std::string& path, platform::Env& env) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  platform::UniqueFd fd;
  if (const int err = env.Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0, fd); err != 0) {
    return errs::Fail(SysText("open", path, err));
  }
  return ReadOpenConfigFile(fd, path, env);
}

errs::Result<std::optional<std::string>> ReadConfigFileNoFollow(const std::string& path, platform::Env& env) {
  platform::UniqueFd fd;
  if (const int err = env.Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0, fd); err != 0) {
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) {
      return errs::Fail(fmt::format(
          "open {}: a symbolic link; configuration files are not read or written through links", path));
    }
    return errs::Fail(SysText("open", path, err));
  }
  auto data = ReadOpenConfigFile(fd, path, env);
  if (!data) return errs::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

errs::Status CheckConfigText(std::string_view text) {
  if (auto st = CheckUTF8(text); !st) return st;
  return Scanner(text).Run();
}

}  // namespace pelmo::config::detail
