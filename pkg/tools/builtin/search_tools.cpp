#include "pkg/tools/builtin/search_tools.h"

#include <optional>

#include <fmt/format.h>

#include "pkg/tools/args.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pkg/tools/builtin/search.h"
#include "pkg/tools/builtin/model_view.h"

namespace pelmo::tools::builtin {
namespace {

int64_t EffectiveMax(int64_t requested) {
  if (requested < 1) return kSearchDefaultResults;
  if (requested > kSearchMaxResults) return kSearchMaxResults;
  return requested;
}

// The base directory: `path`, or the working directory when empty; a
// relative one is taken from the working directory.
std::string BaseDir(const std::string& path, const std::string& cwd) {
  if (path.empty()) return CleanPath(cwd.empty() ? "." : cwd);
  if (path[0] == '/') return CleanPath(path);
  return CleanPath((cwd.empty() ? std::string(".") : cwd) + "/" + path);
}

// A walk ended by the call's context stays an error, so the executor can
// tell a cancelled call from a failed one (its folded text is the same
// "walk: ..."); anything else is the tool's answer.
errs::Result<Result> WalkFailure(const errs::Error& err) {
  if (errs::Is(err, errs::kCanceled) || errs::Is(err, errs::kDeadlineExceeded)) return errs::Fail(err);
  return ErrorResult(err.Text());
}

// The first three names, and how many more there are.
std::string FirstNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 3) out += fmt::format(" and {} more", names.size() - 3);
  return out;
}

}  // namespace

std::string GlobTool::Description() const { return ToolDescription("glob"); }
std::string GlobTool::InputSchema() const { return ToolInputSchema("glob"); }

errs::Result<Result> GlobTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  GlobRequest req;
  std::string path;
  int64_t max_results = 0;
  ArgDecoder args(input);
  args.Field("pattern", &req.pattern)
      .Field("path", &path)
      .Field("include_dirs", &req.include_dirs)
      .Field("exclude", &req.exclude)
      .Field("no_default_exclude", &req.no_default_exclude)
      .Field("max_results", &max_results);
  if (!args.ok()) return args.InvalidArgs();
  req.base = BaseDir(path, env.cwd);
  // The walk follows no link below its base; the base itself is followed
  // only where the kernel would follow it for the user.
  if (auto refused = ForeignLinkRefusal(req.base)) return ErrorResult(*refused);

  auto found = RunGlob(ctx, req);
  if (!found) return WalkFailure(found.error());
  const auto& paths = found->paths;
  if (paths.empty()) return TextResult("(no matches)");
  const size_t m = static_cast<size_t>(EffectiveMax(max_results));
  const size_t shown = std::min(paths.size(), m);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out.push_back('\n');
    out += paths[i];
  }
  Result r;
  if (paths.size() <= m) {
    out += fmt::format("\n[{} matches]", shown);
    r = TextResult(std::move(out));
  } else {
    out += fmt::format(
        "\n[showing {} of {} matches — truncated at max_results={}; refine pattern or raise max_results (≤{})]", shown,
        paths.size(), m, kSearchMaxResults);
    r = TextResult(std::move(out));
    r.truncated = true;
  }
  return r;
}

std::string GrepTool::Description() const { return ToolDescription("grep"); }
std::string GrepTool::InputSchema() const { return ToolInputSchema("grep"); }

errs::Result<Result> GrepTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  GrepRequest req;
  std::string path;
  int64_t max_results = 0;
  ArgDecoder args(input);
  args.Field("pattern", &req.pattern)
      .Field("path", &path)
      .Field("path_glob", &req.path_glob)
      .Field("ignore_case", &req.ignore_case)
      .Field("exclude", &req.exclude)
      .Field("no_default_exclude", &req.no_default_exclude)
      .Field("max_results", &max_results);
  if (!args.ok()) return args.InvalidArgs();
  if (req.pattern.empty()) return ErrorResult("pattern required");
  req.base = BaseDir(path, env.cwd);
  const size_t m = static_cast<size_t>(EffectiveMax(max_results));
  req.max_matches = m;
  req.max_files = kGrepMaxFiles;
  // The walk follows no link below its base; the base itself is followed
  // only where the kernel would follow it for the user.
  if (auto refused = ForeignLinkRefusal(req.base)) return ErrorResult(*refused);
  const ModelView view(env);
  req.view = &view;

  auto found = RunGrep(ctx, req);
  if (!found) return WalkFailure(found.error());
  const GrepOutcome& g = *found;

  std::string out;
  if (g.matches.empty()) {
    out = "(no matches)";
  } else {
    const size_t shown = g.truncated ? m : g.matches.size();
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) out.push_back('\n');
      const GrepMatch& match = g.matches[i];
      fmt::format_to(std::back_inserter(out), "{}:{}:{}", match.path, match.line, match.text);
    }
    if (g.truncated) {
      out += fmt::format("\n[{}+ matches — result truncated at max_results={}; refine pattern or raise max_results (≤{})]",
                         m, m, kSearchMaxResults);
    } else {
      out += fmt::format("\n[{} matches]", shown);
    }
  }
  // Caps other than max_results leave files unsearched: the answer says so,
  // so that a short list is never taken for the complete one.
  if (g.file_cap_hit && !g.truncated) {
    out += fmt::format(
        "\n[incomplete: searched only the first {} files (walk order) — the file limit was reached and later files "
        "were not searched; narrow path or path_glob, or add exclude entries]",
        kGrepMaxFiles);
  }
  if (!g.long_line_files.empty()) {
    out += fmt::format("\n[incomplete: {} file(s) searched only up to a line longer than 1 MiB: {}]",
                       g.long_line_files.size(), FirstNames(g.long_line_files));
  }
  if (!g.cut_files.empty()) {
    out += fmt::format("\n[incomplete: {} file(s) searched only in their first {} MiB: {}]", g.cut_files.size(),
                       kGrepMaxFileBytes >> 20, FirstNames(g.cut_files));
  }
  Result r = TextResult(std::move(out));
  r.truncated = g.truncated || g.file_cap_hit || !g.long_line_files.empty() || !g.cut_files.empty();
  return r;
}

}  // namespace pelmo::tools::builtin
