// Browser operation façades: a fixed vocabulary of logical browser
// operations ("navigate", "click", ...) put in front of whatever tools a
// browser tool server offers. [browser.operations] maps an operation to a
// registered tool (usually an MCP tool such as "playwright__browser_click");
// each mapped operation gets a façade "browser_<op>" that forwards calls to
// that tool, after turning quoted numbers and booleans into the JSON types
// the backend's schema declares.
//
// Façades are hidden from every listing: models reach them by name (the
// browser sub-agent learns the names from its prompt). The mapping and the
// backend are looked up at every call, so a backend registered later is
// still reached.
//
// Safe for concurrent use: a façade keeps no mutable state; the registry is
// guarded by its own lock and the operations table is never written.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// One logical operation.
struct BrowserOpDef {
  std::string logical;    // the key under [browser.operations]
  std::string tool_name;  // "browser_" + logical
  std::string desc;       // the façade's own description
  std::string schema;     // unused by every row (the backend's schema is offered)
};

// The operations in their fixed order: the order of registration and of the
// allowed-operation list of the browser sub-agent.
const std::vector<BrowserOpDef>& BrowserOps();

using BrowserOperations = std::map<std::string, std::string>;

class BrowserOpTool : public Tool, public HiddenTool {
 public:
  // reg is held weakly (the registry holds the façade). ops is the
  // configuration's table, shared by all façades.
  BrowserOpTool(BrowserOpDef def, std::weak_ptr<Registry> reg, std::shared_ptr<const BrowserOperations> ops,
                std::string resolved_schema, std::string resolved_description);

  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return def_.tool_name; }
  bool HiddenInListing() const override { return true; }

 private:
  BrowserOpDef def_;
  std::weak_ptr<Registry> reg_;
  std::shared_ptr<const BrowserOperations> ops_;
  std::string resolved_schema_;       // the backend's schema at build time; empty when it was absent
  std::string resolved_description_;  // empty when the backend was absent or had no description
};

// Registers one façade per operation whose mapping (trimmed) is not blank, in
// table order, and returns how many. A backend registered at that moment
// lends the façade its schema and, appended, its description.
// REQUIRES: reg is not null.
int BuildBrowserTools(const std::shared_ptr<Registry>& reg, const BrowserOperations& operations);

// The façade names of the mapped operations, in table order.
std::vector<std::string> BrowserAllowedOps(const BrowserOperations& operations);

}  // namespace pelmo::tools::builtin
