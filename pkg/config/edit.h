// Edits of the user's config.toml made by the program itself (a command that
// makes a run-time setting last). An edit changes one key of one table and
// keeps every other byte of the file as the user wrote it: comments, blank
// lines, the order of keys and tables, Windows line ends.
//
// The text edit is line based, not a TOML rewrite: a parse-and-print round
// trip would lose the user's comments and layout. A table is the lines from
// its header to the next line that starts with "[".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::config {

// One entry of an array of tables ("[[models]]"), picked by string keys.
struct TableEntryRef {
  struct Match {
    std::string key;
    std::string value;
    // The entry may lack the key; when it has it, its value must equal.
    bool optional = false;
  };
  std::string array;          // "models"
  std::vector<Match> match;   // every one must hold
};

struct TableEdit {
  std::string text;
  bool matched = false;  // false: text is the input unchanged
};

// Sets key = value (value is TOML as written, e.g. "500000" or
// TomlQuote(s)) in the first entry ref picks. An existing key line is
// replaced whole (its own comment goes with it; a key that only starts with
// key is another key); else the line goes after the entry's last key line,
// above its trailing blank and comment lines. The new or changed line keeps
// the line end ("\r\n" or "\n") of the line it replaces or follows.
TableEdit SetTableEntryKey(std::string_view text, const TableEntryRef& ref, std::string_view key,
                           std::string_view value);

// SetTableEntryKey on the file at path; when no entry matches, a new entry
// with ref's keys and key = value is appended. Every writer of the file, in
// this process and in others, edits under the file's lock (30 s wait), so
// none loses another's edit. The old text is backed up first to
// "<path>.bak.<YYYYmmdd_HHMMSS>" (the newest kKeepConfigBackups kept) and
// the file is replaced in one step. The file and its backups hold
// credentials: both are written 0600, a missing directory is made 0700.
// A missing file is created without a backup. Errors: the directory, the
// lock, the read ("读取 <path>: <err>"), the backup ("备份当前配置失败，未写入":
// the file is then left as it was) and the write.
inline constexpr size_t kKeepConfigBackups = 10;
errs::Status SetTableEntryKeyInFile(const std::string& path, const TableEntryRef& ref, std::string_view key,
                                    std::string_view value);

// A TOML basic string with every character that needs it escaped; invalid
// UTF-8 becomes U+FFFD.
std::string TomlQuote(std::string_view s);
// The value of the one-line TOML basic string that starts at v[0] == '"'
// (what follows its closing quote is ignored); nullopt when it is not
// terminated or holds a bad escape.
std::optional<std::string> TomlDecodeBasic(std::string_view v);
// The string value of key among lines (a basic string decoded, a literal
// string as it is); nullopt when the key is absent, its value is no string
// or a basic string is malformed.
std::optional<std::string> TomlStringField(const std::vector<std::string_view>& lines, std::string_view key);
// Removes the oldest backups of path beyond keep (by modification time, then
// by name). Only names the writers here make take part:
// "<path>.bak.<YYYYMMDD_HHMMSS>" and "<path>.bak.<9 or more digits>"; a
// backup the user named ("config.toml.bak.manual") is never removed.
// just_made, when given, is the backup the caller has just written and is
// about to report: it is never removed and counts as one of keep, also when
// the others carry later times (a clock set back since they were made).
void PruneConfigBackups(const std::string& path, size_t keep, const std::string& just_made = "");

// The text of a configuration file that is about to be shown or replaced;
// nullopt when nothing is there. A symbolic link is refused, never followed
// (a project's folder can arrive with one that names another file, the
// user's own config.toml among them), and so is anything but a regular file
// of a size the loader reads. Errors are plain text naming the path.
errs::Result<std::optional<std::string>> ReadConfigNoFollow(const std::string& path);

// Whether a configuration file may be a link. The user's own config.toml is
// often one, into a dotfiles folder; a project's never may be.
enum class ConfigLinks { kRefuse, kFollow };
// ReadConfigNoFollow, or with kFollow the file a link names (still only a
// regular file of a size the loader reads).
errs::Result<std::optional<std::string>> ReadConfigLayer(const std::string& path, ConfigLinks links);

// What WriteConfigFile did.
struct ConfigWrite {
  std::string backup;  // the old text's backup; empty when there was no file
  size_t bytes = 0;    // bytes written
};
// Replaces the configuration file at path with content, byte for byte, under
// the file's lock (the same lock as SetTableEntryKeyInFile). The old text is
// kept first in a backup beside it, "<path>.bak.<YYYYMMDD_HHMMSS>", or
// "<path>.bak.<Unix nanoseconds>" when a backup of that second exists
// already, so no write ever replaces another write's backup; then the
// newest kKeepConfigBackups are kept. File and backup are written 0600 in
// one step each (temporary sibling and rename); a missing directory is made
// 0700. A file that exists but cannot be read, or that is a symbolic link
// (ReadConfigNoFollow), is neither backed up nor replaced. Error texts, each complete for a tool to show: "lock <path>:
// ...", "备份当前配置失败，未写入：..." (the read or the backup failed),
// "mkdir: ..." and "写入失败：...".
// links kFollow (the user's own file only): a link at path is read and the
// file it names replaced, the link kept.
errs::Result<ConfigWrite> WriteConfigFile(const std::string& path, std::string_view content,
                                          ConfigLinks links = ConfigLinks::kRefuse);

}  // namespace pelmo::config
