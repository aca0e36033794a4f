/*
 * Derives the lock path and note text for a data folder, and turns a held lock's note back into a
 * pid and a stopping flag. FolderServer chains these: path, held note, parse.
 */
#include "pkg/sessionproto/folder_lock.h"

#include <filesystem>

#include <fmt/format.h>

#include "pkg/platform/filelock.h"

namespace pelmo::sessionproto {

std::string FolderLockPath(const std::string& base_dir) {
  return (std::filesystem::path(base_dir) / kFolderLockName).string();
}

std::string DefaultBaseDir(const std::string& home_state_dir) {
  return (std::filesystem::path(home_state_dir) / "sessions").string();
}

std::string FolderNote(int64_t pid, bool stopping) {
  return fmt::format("pid {}\n{}", pid, stopping ? "stopping\n" : "");
}

std::string FolderServedBy(const FolderHolder& holder, std::string_view base_dir) {
  return holder.pid > 0 ? fmt::format("another mnemor (pid {}) serves {}", holder.pid, base_dir)
                        : fmt::format("another mnemor serves {}", base_dir);
}

FolderHolder ParseFolderNote(std::string_view note) {
  return FolderHolder{platform::NotePid(note), platform::NoteValue(note, "stopping").has_value()};
}

std::optional<FolderHolder> FolderServer(const std::string& base_dir) {
  if (base_dir.empty()) return std::nullopt;
  auto note = platform::FileLock::HeldNote(FolderLockPath(base_dir), kFolderNoteCap);
  // A failed query and a lock without a holder both end here. A held lock with an empty note goes
  // on and parses to pid 0, not stopping.
  if (!note || !*note) return std::nullopt;
  return ParseFolderNote(**note);
}

}  // namespace pelmo::sessionproto
