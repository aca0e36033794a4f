// libFuzzer target: any bytes as a session file must load or fail with an
// error value, never crash or hang; and what loads must survive a save and a
// second load unchanged (the file the second save writes equals the first).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/session/session.h"

namespace {

namespace fs = std::filesystem;

const std::string& Root() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "session_fuzz.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return root;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::session;
  const std::string cwd = "/fuzz/proj";
  const std::string id = "s";
  FileStore store(Root());
  const std::string dir = fs::path(Root()) / EncodeProjectPath(cwd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const std::string path = store.SessionPath(cwd, id);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)store.List(cwd);
  auto first = store.Load(cwd, id);
  if (!first) return 0;
  // The file names its own id; save it under the id it was read from.
  first->meta.session_id = id;
  first->meta.cwd = cwd;
  if (!store.Save(*first)) std::abort();
  const std::string saved = Slurp(path);
  auto second = store.Load(cwd, id);
  if (!second) std::abort();
  if (second->skipped_lines != 0) std::abort();
  if (second->messages != first->messages || second->user_goal != first->user_goal ||
      second->compact_brief != first->compact_brief || second->manifest != first->manifest) {
    std::abort();
  }
  if (!store.Save(*second)) std::abort();
  if (Slurp(path) != saved) std::abort();
  return 0;
}
