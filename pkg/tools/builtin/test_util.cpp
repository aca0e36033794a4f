/*
 * Runs a tool on arguments serialized to JSON text and turns an unexpected outer error into an
 * ordinary error Result.
 */
#include "pkg/tools/builtin/test_util.h"

#include <nlohmann/json.hpp>

namespace pelmo::tools::builtin::testing {

Result Call(Tool& tool, ExecEnv& env, const nlohmann::json& args, const kit::Context& ctx) {
  auto r = tool.Execute(ctx, args.dump(), env);
  if (!r) return ErrorResult("UNEXPECTED ERROR RETURN: " + r.error().Text());
  return *r;
}

}  // namespace pelmo::tools::builtin::testing
