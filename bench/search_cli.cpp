// search_cli: the search engine of the glob and grep tools from the command
// line, for comparing it with ripgrep and GNU grep on the same tree.
//
//   search_cli grep [-i] [--glob G] [--max-files N] [--max-results N] [--threads N] PATTERN DIR
//   search_cli glob [--include-dirs] [--threads N] PATTERN DIR
//   search_cli tool grep|glob JSON      (runs the tool itself; the working directory is the cwd)
//
// grep prints path:line:text per match (walk order), glob one path per line.
// By default grep has no file or match limit (the tool's are 500 and
// 500/1000); pass --max-files 500 --max-results 500 to measure the tool's
// own stopping points. Exit status 0 when something was found, 1 when not,
// 2 on an error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/tools/builtin/search.h"
#include "pkg/tools/builtin/search_tools.h"

namespace builtin = pelmo::tools::builtin;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: search_cli grep [-i] [--glob G] [--max-files N] [--max-results N] [--threads N] PATTERN DIR\n"
               "       search_cli glob [--include-dirs] [--threads N] PATTERN DIR\n"
               "       search_cli tool grep|glob JSON\n");
  return 2;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return dir;
  return std::string(buf) + "/" + dir;
}

// Buffered output: printing must not dominate the measurement (the buffer is
// set in main: 64 KiB, whose pages are touched once and reused, where a
// larger one costs a page fault per 4 KiB it first fills).
void Emit(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  static char outbuf[64 << 10];
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof(outbuf));
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  const pelmo::kit::Context ctx;

  if (cmd == "tool") {
    if (argc != 4) return Usage();
    std::unique_ptr<pelmo::tools::Tool> tool;
    if (std::strcmp(argv[2], "grep") == 0) tool = std::make_unique<builtin::GrepTool>();
    else if (std::strcmp(argv[2], "glob") == 0) tool = std::make_unique<builtin::GlobTool>();
    else return Usage();
    pelmo::tools::ExecEnv env;
    env.cwd = Absolute(".");
    auto r = tool->Execute(ctx, argv[3], env);
    if (!r) return 2;
    Emit(r->Text());
    Emit("\n");
    return r->is_error ? 2 : 0;
  }

  std::vector<std::string> pos;
  builtin::GrepRequest g;
  g.max_files = 0;
  g.max_matches = 0;
  builtin::GlobRequest gl;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-i") g.ignore_case = true;
    else if (a == "--glob") g.path_glob = next();
    else if (a == "--max-files") g.max_files = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--max-results") g.max_matches = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--threads") g.threads = gl.threads = std::atoi(next().c_str());
    else if (a == "--include-dirs") gl.include_dirs = true;
    else pos.push_back(a);
  }
  if (pos.size() != 2) return Usage();

  if (cmd == "grep") {
    g.pattern = pos[0];
    g.base = Absolute(pos[1]);
    auto r = builtin::RunGrep(ctx, g);
    if (!r) {
      std::fprintf(stderr, "search_cli: %s\n", r.error().Text().c_str());
      return 2;
    }
    std::string line;
    for (const auto& m : r->matches) {
      line.assign(m.path);
      line += ':';
      line += std::to_string(m.line);
      line += ':';
      line += m.text;
      line += '\n';
      Emit(line);
    }
    if (r->file_cap_hit) std::fprintf(stderr, "search_cli: file limit reached after %zu files\n", r->files_searched);
    // Ends as command-line tools do (ripgrep among them), without freeing
    // the outcome first: the process's memory goes with it at once, where
    // unmapping it block by block would only add to the time measured.
    std::exit(r->matches.empty() ? 1 : 0);
  }
  if (cmd == "glob") {
    gl.pattern = pos[0];
    gl.base = Absolute(pos[1]);
    auto r = builtin::RunGlob(ctx, gl);
    if (!r) {
      std::fprintf(stderr, "search_cli: %s\n", r.error().Text().c_str());
      return 2;
    }
    for (const auto& p : r->paths) {
      Emit(p);
      Emit("\n");
    }
    return r->paths.empty() ? 1 : 0;
  }
  return Usage();
}
