// The session file store: every conversation of the interactive front ends on
// disk, one JSON-lines file per session, so that it can be listed, resumed,
// forked and deleted.
//
// Layout: <root>/<EncodeProjectPath(cwd)>/<SanitizeID(id)>.jsonl, beside the
// list of known ids ".known_sessions.json". The root is "projects" in the
// user state directory. Files are 0600, folders 0700; every file is replaced
// in one step (temporary sibling + rename), so a reader sees the old file or
// the new one, never half of one.
//
// Each line is {"type": <kind>, <payload key>: <payload>}; the first line is
// "meta", then "manifest", "pins", "compact_brief", "user_goal" and one
// "message" line per message. Texts the JSON form cannot hold as they are
// survive a save and load byte for byte:
//  - a tool call's raw input is written as the JSON value itself when that
//    value gives back the same text (white space between tokens aside, which
//    is dropped); anything else (invalid or cut-off JSON, a bare JSON string,
//    numbers or escapes the parser would rewrite) is written as a JSON string
//    holding the exact text, and Load unwraps a string input again;
//  - a string that is not valid UTF-8 is written with U+FFFD in place of the
//    bad bytes, and the line gets an extra member "raw": a list of
//    {"at": <field path>, "b64": <Base64 of the exact bytes>} that Load puts
//    back. Readers that do not know "raw" still get readable text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/llm/types.h"
#include "pkg/manifest/manifest.h"
#include "pkg/pins/pins.h"
#include "pkg/platform/env.h"
#include "pkg/session/session_lock.h"

namespace pelmo::session {

using Time = std::chrono::system_clock::time_point;

// JSON: {"session_id", "created_at", "updated_at", "cwd", "provider",
// "model", "mode", "first_user_message", "title"?, "agent_id"?,
// "auto_compact_spec"?, "keep_recent_turns"?}; times RFC 3339 with up to
// nine fractional digits ("0001-01-01T00:00:00Z" for the zero time).
struct Meta {
  std::string session_id;
  Time created_at{};
  Time updated_at{};
  std::string cwd;
  std::string provider;
  std::string model;
  std::string mode;
  std::string first_user_message;  // preview of the first user message
  std::string title;
  std::string agent_id;            // agent profile ("default" without one)
  std::string auto_compact_spec;   // as the user typed it ("80%", "256K")
  int64_t keep_recent_turns = 0;   // hard window of recent user turns

  bool operator==(const Meta&) const = default;
};

// One whole saved session.
struct Snapshot {
  Meta meta;
  std::vector<llm::Message> messages;
  std::optional<manifest::Persisted> manifest;
  std::optional<pins::Persisted> pins;
  std::string compact_brief;  // recap of the last compaction
  std::string user_goal;
  // Load only: lines after the first that could not be read and were
  // skipped (damaged or of a known kind with a bad payload).
  int64_t skipped_lines = 0;
  // Load only: when lines were skipped, ignored (unknown kinds) or
  // superseded (a later line of the same kind), which the next save would
  // not write again, the copy of the file as read, kept beside it
  // ("<name>.corrupt-<time>") before any save can replace it. Empty when
  // nothing needed keeping, or when the copy could not be written.
  std::string damaged_copy;
};

// What List gives per session. JSON: the Meta members, then
// "message_count" and "size_bytes".
struct Summary {
  Meta meta;
  int64_t message_count = 0;
  int64_t size_bytes = 0;  // the file's size
};

// Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the session's file (an absent file is fine) and its id from the
  // known list. The session's cold-store file is left in place. A FileStore
  // refuses a session another process has open (it would come back with
  // that process's next save).
  virtual errs::Status Delete(const std::string& cwd, const std::string& id) = 0;
  // Whether the id was registered (and not deleted since).
  virtual bool IsKnown(const std::string& cwd, const std::string& id) = 0;
  // The sessions of the working directory, newest UpdatedAt first; files
  // that cannot be read are left out. A missing folder gives an empty list.
  virtual errs::Result<std::vector<Summary>> List(const std::string& cwd) = 0;
  // The saved session. A missing file gives a not_found error (IsNotExist).
  // A file whose first line is not a meta record, or that cannot be read, is
  // moved aside to "<name>.corrupt-<time>" and the error names that path, so
  // the next save under this id never overwrites it. Damaged later lines are
  // skipped and counted in Snapshot::skipped_lines, and the file as read is
  // kept beside it (Snapshot::damaged_copy). An id CheckID refuses fails.
  virtual errs::Result<Snapshot> Load(const std::string& cwd, const std::string& id) = 0;
  // Adds the id to the known list (once).
  virtual errs::Status Register(const std::string& cwd, const std::string& id) = 0;
  // Replaces the session's file with the snapshot. Zero times are filled
  // (updated_at = now UTC, created_at = updated_at). A failure leaves the
  // previous file untouched.
  virtual errs::Status Save(const Snapshot& snapshot) = 0;
  // Asks to be the session's one writer (see session_lock.h): this
  // process's hold, kept for as long as the session is open here, or who
  // has it open elsewhere. A store that keeps no such rule gives an empty
  // Claim (no hold, nobody elsewhere).
  virtual errs::Result<Claim> ClaimWriter(const std::string& cwd, const std::string& id) {
    (void)cwd;
    (void)id;
    return Claim{};
  }
};

// A session file List leaves out because it cannot be read or its first
// line is not a session record, after SetAsideUnreadable dealt with it.
struct UnreadableFile {
  std::string name;        // the file name without ".jsonl" (SanitizeID of its id)
  std::string path;        // where it was
  std::string reason;      // why it cannot be read
  std::string moved_to;    // where it was set aside; empty when that failed
  std::string move_error;  // why it could not be set aside
};

class FileStore : public Store {
 public:
  // Every file and the clock go through env, which must outlive the store.
  explicit FileStore(std::string root, platform::Env& env = platform::RealEnv());
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::string& Root() const { return root_; }
  // The file of the session; empty when cwd or id is empty.
  std::string SessionPath(const std::string& cwd, const std::string& id) const;

  errs::Status Delete(const std::string& cwd, const std::string& id) override;
  bool IsKnown(const std::string& cwd, const std::string& id) override;
  errs::Result<std::vector<Summary>> List(const std::string& cwd) override;
  errs::Result<Snapshot> Load(const std::string& cwd, const std::string& id) override;
  errs::Status Register(const std::string& cwd, const std::string& id) override;
  // Save writes only while this process is the session's writer: it shares
  // the hold this process has, or takes one for the save, and refuses, with
  // the file left as it is, when another process has the session open.
  errs::Status Save(const Snapshot& snapshot) override;
  // The lock file beside the session file (its folder is made when
  // missing).
  errs::Result<Claim> ClaimWriter(const std::string& cwd, const std::string& id) override;

  // Moves aside ("<name>.corrupt-<time>") every session file of the working
  // directory's folder that List leaves out (unreadable, not a regular file,
  // empty, or a first line that is not a session record) and whose name
  // without ".jsonl" `wanted` accepts; gives them by name. Files List reads
  // are never touched.
  std::vector<UnreadableFile> SetAsideUnreadable(const std::string& cwd,
                                                 const std::function<bool(std::string_view name)>& wanted);

 private:
  std::string ProjectDir(const std::string& cwd) const;
  std::string KnownPath(const std::string& cwd) const;
  // The claim on the session in dir, which must exist.
  errs::Result<Claim> ClaimIn(const std::string& dir, const std::string& id);

  std::string root_;
  platform::Env& env_;
  // Serialises Save, Register, IsKnown and Delete's list update of this
  // object; the known list is in addition written under a file lock shared
  // by every store object and process of the root.
  std::mutex mu_;
};

// The file a session of cwd is saved to by store; empty when store keeps
// no files (or is none).
std::string SessionFilePath(const Store* store, const std::string& cwd, const std::string& id);

std::unique_ptr<FileStore> NewFileStore(std::string root, platform::Env& env = platform::RealEnv());

// The folder name of a working directory: made absolute and clean,
// backslashes to "/", ":" removed, one leading "/" removed, "/" to "--".
// D:\work\proj -> D--work--proj; /home/me/p -> home--me--p. A name longer
// than one file-name element holds is bounded (platform::PathFileName).
std::string EncodeProjectPath(std::string_view cwd);

// The file-name form of a session id, one to one (platform::UniqueFileName):
// an id without "/", "\", "..", "~" is its own name; any other id gets "_" in
// their place, "~" and its bytes in hex, so "a/b" and "a_b" never share a
// file.
std::string SanitizeID(std::string_view id);

// Refuses (invalid_input) an id that cannot name a session file: one with a
// control character or one too long for a file name. Save, Load, Delete and
// Register check every id; SessionPath gives "" for such an id.
errs::Status CheckID(std::string_view id);

// True for the error Load gives when the session has no file.
bool IsNotExist(const errs::Error& err);

// JSON forms of the records above (ordered keys as documented).
void to_json(nlohmann::ordered_json& j, const Meta& v);
void to_json(nlohmann::ordered_json& j, const Summary& v);
void from_json(const nlohmann::ordered_json& j, Meta& v);
void from_json(const nlohmann::json& j, Meta& v);

// One message line's payload and back, with the lossless forms described at
// the top of this file (exposed for tests and tools that read session files
// themselves). DecodeMessageLine takes the whole line object.
std::string EncodeMessageLine(const llm::Message& message);
errs::Result<llm::Message> DecodeMessageLine(std::string_view line);

}  // namespace pelmo::session
