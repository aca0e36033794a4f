// The lock by which one history daemon serves a data folder, and what it
// tells those who find it held. The daemon takes it (before it writes its
// pid file) and holds it for its life; the launcher asks it before it
// starts a daemon that would only find the folder served and exit. Both use
// this one definition.
//
// The lock file "<base dir>/mnemor.lock" holds a note: "pid <n>\n", and a
// line "stopping\n" once the holder is on its way out. The lock is an
// open-file-description lock (platform::FileLock): the kernel lets it go
// when the holder dies however it dies, so a held lock is a live daemon in
// whatever PID namespace it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::sessionproto {

inline constexpr char kFolderLockName[] = "mnemor.lock";
// A note is a line or two; anything longer is not one of ours.
inline constexpr size_t kFolderNoteCap = 256;

// "<base_dir>/mnemor.lock".
std::string FolderLockPath(const std::string& base_dir);

// The folder a daemon started without a base directory serves:
// "<home state dir>/sessions" (~/.pelmo/sessions).
std::string DefaultBaseDir(const std::string& home_state_dir);

struct FolderHolder {
  int64_t pid = 0;  // 0: the note does not say (yet)
  bool stopping = false;
};

std::string FolderNote(int64_t pid, bool stopping);
// What a daemon that finds base_dir served says, and so a launcher that
// would have started one: "another mnemor (pid <n>) serves <base_dir>"
// (without the pid when the note does not say it).
std::string FolderServedBy(const FolderHolder& holder, std::string_view base_dir);
FolderHolder ParseFolderNote(std::string_view note);

// The daemon that serves base_dir now, as its held lock's note names it;
// nullopt when nobody holds the lock (no daemon serves the folder), or the
// lock cannot be asked.
std::optional<FolderHolder> FolderServer(const std::string& base_dir);

}  // namespace pelmo::sessionproto
