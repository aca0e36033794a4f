// file_tools_bench: wall time and peak memory of one file-tool operation per
// process, so that the peak belongs to that operation alone.
//
//   file_tools_bench edit FILE MARKER     edit_file (exact) replacing MARKER,
//                                         then a regex edit putting it back
//                                         (backup copies go to the .pelmo of
//                                         FILE's directory: use a directory
//                                         of its own)
//   file_tools_bench read FILE [LINES]    read_file of the last LINES (default
//                                         20) lines, after one call that
//                                         learns the line count
//
// Prints one line per step: the step, wall milliseconds, and the process's
// peak resident memory in MiB before and after it (getrusage).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/tools/builtin/file_tools.h"

namespace builtin = pelmo::tools::builtin;
using nlohmann::json;

namespace {

double PeakMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::map<std::string, int64_t> g_seen;
std::mutex g_mu;

// The working directory of the calls: the file's own directory, so the
// backup copies land in its .pelmo (the script uses a directory of its own).
std::string g_cwd;

pelmo::tools::ExecEnv Env() {
  pelmo::tools::ExecEnv env;
  env.cwd = g_cwd;
  env.read_file_record = [](const std::string& p, int64_t t) {
    std::lock_guard lock(g_mu);
    g_seen[p] = t;
  };
  env.read_file_check = [](const std::string& p) -> std::optional<int64_t> {
    std::lock_guard lock(g_mu);
    auto it = g_seen.find(p);
    if (it == g_seen.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

pelmo::tools::Result Step(const char* name, pelmo::tools::Tool& tool, const json& args) {
  auto env = Env();
  const double before = PeakMiB();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = tool.Execute(pelmo::kit::Context(), args.dump(), env);
  const auto t1 = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB -> %7.1f MiB\n", name, ms, before, PeakMiB());
  if (!r || r->is_error) {
    std::fprintf(stderr, "%s failed: %s\n", name, r ? r->Text().substr(0, 300).c_str() : r.error().Text().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: file_tools_bench edit FILE MARKER | read FILE [LINES]\n");
    return 2;
  }
  const std::string mode = argv[1], file = argv[2];
  const size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  g_cwd = dir.empty() ? std::string("/") : dir;
  builtin::ReadFileTool read;
  builtin::EditFileTool edit;
  if (mode == "edit" && argc == 4) {
    const std::string marker = argv[3];
    Step("read_file (first page)", read, {{"path", file}, {"limit", 10}});
    Step("edit_file exact", edit, {{"path", file}, {"old_string", marker}, {"new_string", marker + "_EDITED"}});
    Step("edit_file regex", edit,
         {{"path", file}, {"mode", "regex"}, {"pattern", marker + "_EDITED(\\w*)"}, {"new_string", marker + "${1}"}});
    Step("edit_file lineno", edit, {{"path", file}, {"mode", "lineno"}, {"start_line", 2}, {"end_line", 2},
                                    {"new_string", "    // second line replaced by the benchmark"}});
    return 0;
  }
  if (mode == "read") {
    const long lines = argc > 3 ? std::atol(argv[3]) : 20;
    auto probe = Step("read_file (line count)", read, {{"path", file}, {"offset", 1LL << 62}});
    // "[read_file path=... lines=0/T offset=... out-of-range ..."
    const std::string& t = probe.Text();
    const size_t at = t.find("lines=0/");
    if (at == std::string::npos) return 1;
    const long total = std::atol(t.c_str() + at + 8);
    auto tail = Step("read_file (last lines)", read, {{"path", file}, {"offset", total - lines + 1}, {"limit", lines}});
    const std::string& text = tail.Text();
    const size_t last_nl = text.rfind('\n', text.size() - 2);  // before the empty last line
    const size_t prev_nl = text.rfind('\n', last_nl - 1);
    std::printf("total lines %ld; answer %zu bytes; last non-empty line: %s\n", total, text.size(),
                text.substr(prev_nl + 1, last_nl - prev_nl - 1).c_str());
    auto whole = Step("read_file (no offset)", read, {{"path", file}});
    std::printf("first page answer %zu bytes\n", whole.Text().size());
    return 0;
  }
  std::fprintf(stderr, "usage: file_tools_bench edit FILE MARKER | read FILE [LINES]\n");
  return 2;
}
