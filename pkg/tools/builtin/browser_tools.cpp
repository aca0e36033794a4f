/*
 * Puts a fixed table of browser operations in front of configurable backend tools.
 * BuildBrowserTools walks the table and registers a façade for each operation with a non-blank
 * mapping, giving it the schema and description its backend has at that moment. Execute then finds
 * the backend again through the registry at each call, so the backend may come, go or be replaced
 * while the façade's texts stay as built. BrowserAllowedOps applies the same mapping test, so for
 * the same operations table its names agree with the façades registered.
 */
#include "pkg/tools/builtin/browser_tools.h"

#include <fmt/format.h>

#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/coerce.h"
#include "pkg/tools/builtin/mcp_tool.h"

namespace pelmo::tools::builtin {

namespace {

// The tool name is derived from the logical one, "click" giving "browser_click", so the two cannot
// drift apart.
BrowserOpDef Op(const char* logical, const char* desc) {
  return BrowserOpDef{logical, std::string("browser_") + logical, desc, ""};
}

// A missing key and a blank value both come back as an empty string, so callers need a single test
// for "not mapped". The trimming matters for the registry lookup: " pw__click " has to become
// "pw__click" to be found.
std::string Mapping(const BrowserOperations& ops, const std::string& logical) {
  auto it = ops.find(logical);
  return it == ops.end() ? std::string() : std::string(textutil::TrimSpace(it->second));
}

}  // namespace

// The table is built on the first call, which the language makes safe across threads, and is not
// freed, so the returned reference stays valid even while other statics are being destroyed at
// exit. Row order is visible outside: it sets the registration order and the sub-agent's list of
// names.
const std::vector<BrowserOpDef>& BrowserOps() {
  static const std::vector<BrowserOpDef>* ops = new std::vector<BrowserOpDef>{
      Op("navigate", "Navigate the browser to a URL."),
      Op("click", "Click an element on the page."),
      Op("type", "Type text into an editable element."),
      Op("screenshot", "Take a screenshot of the current page."),
      Op("snapshot", "Capture an accessibility snapshot of the page (preferred over screenshot for action planning)."),
      Op("wait_for", "Wait for text to appear / disappear / a fixed time."),
      Op("back", "Go back in browser history."),
      Op("eval",
         "Evaluate a JavaScript expression in the page context. Use it for surgical data extraction or DOM queries "
         "a snapshot does not capture."),
      Op("press_key", "Press a keyboard key."),
      Op("hover", "Hover over an element."),
      Op("select_option", "Choose an option in a <select>."),
      Op("fill_form", "Fill multiple form fields in one call."),
      Op("close", "Close the current browser page."),
      Op("tabs", "List / open / close / switch browser tabs."),
      Op("mouse_click_xy",
         "Click at absolute viewport coordinates (x, y) with a real Playwright mouse event: fires all listeners and "
         "bypasses snapshot refs entirely. The escape hatch for an element that is visible but has no usable ref; "
         "locate it first with browser_screenshot + describe_image."),
      Op("mouse_move_xy", "Move the mouse to (x, y). Useful to trigger hover-only menus that don't appear in snapshot."),
      Op("mouse_drag_xy", "Drag from (startX, startY) to (endX, endY). For canvas-based UI, sliders, drag-and-drop."),
      Op("mouse_wheel", "Scroll by delta in a specific region (useful when PageDown doesn't scroll a nested div)."),
      Op("run_code",
         "Run a Playwright code snippet with the full Playwright API (block resources via page.route, await network "
         "conditions, intercept requests). Equals remote code execution: the backend must be trusted."),
      Op("console",
         "Read the console messages (errors, warnings, logs) the page emitted. Recommended after a navigation or "
         "interaction that may have logged something useful."),
      Op("network_list",
         "List network requests since page load (numbered). Pair with browser_network_detail to inspect any one."),
      Op("network_detail",
         "Get the full headers and body of one network request by its number from browser_network_list. Recommended "
         "for inspecting the JSON API responses behind a page."),
      Op("dialog", "Accept or dismiss a JS dialog (alert / confirm / prompt) the page popped up."),
      Op("resize", "Resize the browser viewport. Mostly for responsive testing / triggering mobile layouts."),
      Op("file_upload", "Upload local files to a <input type=file> the page opened."),
  };
  return *ops;
}

BrowserOpTool::BrowserOpTool(BrowserOpDef def, std::weak_ptr<Registry> reg,
                             std::shared_ptr<const BrowserOperations> ops, std::string resolved_schema,
                             std::string resolved_description)
    : def_(std::move(def)),
      reg_(std::move(reg)),
      ops_(std::move(ops)),
      resolved_schema_(std::move(resolved_schema)),
      resolved_description_(std::move(resolved_description)) {}

std::string BrowserOpTool::Description() const {
  return resolved_description_.empty() ? def_.desc : resolved_description_;
}

// The open schema is only what gets shown. Execute tests resolved_schema_ itself, so a façade
// without a backend schema does no coercion.
std::string BrowserOpTool::InputSchema() const {
  return resolved_schema_.empty() ? std::string(kOpenObjectSchema) : resolved_schema_;
}

// Failures found here come back as error results with a text naming the operation, not as error
// values, so the model can read what went wrong. The input is forwarded as text and is not checked
// here.
errs::Result<Result> BrowserOpTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  const std::string& op = def_.logical;
  const std::string target = ops_ ? Mapping(*ops_, op) : std::string();
  if (target.empty()) {
    return ErrorResult(fmt::format("browser.{} has no backing MCP tool configured; set [browser.operations].{}", op, op));
  }
  // The weak pointer is empty once the registry is gone. Holding the locked pointer in a local
  // keeps the registry alive until the backend's call has returned.
  auto reg = reg_.lock();
  auto backend = reg ? reg->Get(target) : nullptr;
  // One message covers a registry that is gone and a target it does not return, such as a disabled
  // one.
  if (!backend) {
    return ErrorResult(
        fmt::format("backend {} for browser.{} not registered \u2014 is the MCP server running?", textutil::Quote(target), op));
  }
  std::string args(input);
  // This is the schema taken when the façade was built, not the backend's present one. A façade
  // built before its backend existed therefore forwards the input unchanged.
  if (!resolved_schema_.empty()) args = CoerceArgsBySchema(args, resolved_schema_);
  auto result = backend->Execute(ctx, args, env);
  // Only an error value is wrapped, as in "browser.click -> pw__click: backend broke". A result
  // the backend itself marked as an error is returned below as it is.
  if (!result) return ErrorResult(fmt::format("browser.{} -> {}: {}", op, target, result.error().Text()));
  return std::move(*result);
}

int BuildBrowserTools(const std::shared_ptr<Registry>& reg, const BrowserOperations& operations) {
  if (operations.empty()) return 0;
  // One copy is shared by the façades made here, so the caller's map may change or go away
  // afterwards without affecting them.
  auto ops = std::make_shared<const BrowserOperations>(operations);
  int count = 0;
  // Walking the table and not the map gives the fixed order, and keys that name no known operation
  // are passed over silently.
  for (const auto& def : BrowserOps()) {
    const std::string target = Mapping(operations, def.logical);
    if (target.empty()) continue;
    std::string schema, description;
    // A missing backend does not stop the registration: both texts stay empty, the façade shows
    // its defaults, and calls answer that the backend is not registered until it appears.
    if (auto backend = reg->Get(target)) {
      schema = backend->InputSchema();
      const std::string backend_desc(textutil::TrimSpace(backend->Description()));
      // The table's text stays first and the backend's follows after a blank line. With a blank
      // backend description the string is left empty, which makes Description fall back to the
      // table's text.
      if (!backend_desc.empty()) description = def.desc + "\n\n[backend " + target + "] " + backend_desc;
    }
    reg->Register(std::make_shared<BrowserOpTool>(def, reg, ops, std::move(schema), std::move(description)));
    ++count;
  }
  return count;
}

// The registry is not asked, so an operation whose backend is absent is listed as well, just as
// its façade is registered.
std::vector<std::string> BrowserAllowedOps(const BrowserOperations& operations) {
  std::vector<std::string> out;
  for (const auto& def : BrowserOps()) {
    if (!Mapping(operations, def.logical).empty()) out.push_back(def.tool_name);
  }
  return out;
}

}  // namespace pelmo::tools::builtin
