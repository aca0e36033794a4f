#include "pkg/repl/known_sessions.h"

#include <filesystem>
#include <system_error>

#include "pkg/platform/env.h"
#include "pkg/session/session.h"

namespace pelmo::repl {
namespace fs = std::filesystem;

bool StoreKnowsSession(const std::string& root, const std::vector<std::string>& folders, const std::string& id) {
  if (id.empty() || !session::CheckID(id)) return false;
  session::FileStore store(root);
  for (const auto& folder : folders) {
    if (!folder.empty() && store.IsKnown(folder, id)) return true;
  }
  // A session made in another folder of the same project (a sub-folder
  // shares the project's tasks file) is filed under that folder.
  const std::string name = session::SanitizeID(id) + ".jsonl";
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    platform::FileInfo info;
    if (platform::RealEnv().Stat((it->path() / name).string(), info, /*follow_links=*/false) == 0 &&
        info.type == platform::FileInfo::Type::kRegular) {
      return true;
    }
  }
  return false;
}

errs::Status RecordSession(const std::string& root, const std::string& cwd, const std::string& id) {
  session::FileStore store(root);
  return store.Register(cwd, id);
}

}  // namespace pelmo::repl
