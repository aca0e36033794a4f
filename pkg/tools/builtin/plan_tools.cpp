#include "pkg/tools/builtin/plan_tools.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {

// ---- exit_plan_mode ----

std::string ExitPlanModeTool::Description() const { return ToolDescription("exit_plan_mode"); }
ToolFacts ExitPlanModeTool::Facts() const {
  return {.kind = ToolKind::kSwitchMode, .bookkeeping = "hands the plan text back; nothing is written"};
}
std::string ExitPlanModeTool::InputSchema() const { return ToolInputSchema("exit_plan_mode"); }

errs::Result<Result> ExitPlanModeTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  std::string plan;
  ArgDecoder args(input);
  args.Field("plan", &plan);
  if (!args.ok()) return args.InvalidArgs();
  // White space counts as content: only a plan of zero length is refused.
  if (plan.empty()) return ErrorResult("plan must be non-empty");
  // The plan follows the prefix unaltered, so dropping the prefix recovers it exactly.
  return TextResult(std::string(kPlanSubmittedPrefix) + plan);
}

// ---- scratch ----

std::string ScratchTool::Description() const { return ToolDescription("scratch"); }
std::string ScratchTool::InputSchema() const { return ToolInputSchema("scratch"); }

// The checks run in a fixed order: arguments, store, label, then action. A call with a blank label
// and an unknown action therefore hears about the label.
errs::Result<Result> ScratchTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  std::string action, label, content;
  ArgDecoder args(input);
  args.Field("action", &action).Field("label", &label).Field("content", &content);
  if (!args.ok()) return args.InvalidArgs();
  if (!store_) return ErrorResult("scratch store not initialised (bug: tool registered without a pins.Store)");
  // The trimmed label is the key, so " goal " and "goal" are one slot; its case is kept, unlike
  // that of the action.
  const std::string slot(textutil::TrimSpace(label));
  if (slot.empty()) return ErrorResult("`label` required");
  const std::string verb = textutil::ToLower(textutil::TrimSpace(action));
  if (verb == "clear") {
    store_->Clear(slot);
    // The count is taken after the change: clearing one of two slots answers 1/5. An absent label
    // gets the same form of answer.
    return TextResult(fmt::format("cleared[{}] ({}/{} slots).", slot, store_->Count(), kScratchSlots));
  }
  if (verb == "set") {
    // Trimming only serves the test for blank content; what is stored keeps its white space.
    if (textutil::TrimSpace(content).empty()) {
      return ErrorResult("`content` required for action=set (use action=clear to remove a slot)");
    }
    // The limit is enforced in Set, not here: kScratchSlots only supplies the total shown, so it
    // has to match the store's own limit.
    if (auto stored = store_->Set(slot, content); !stored) return ErrorResult("scratch.set: " + stored.error().Text());
    return TextResult(fmt::format("pinned[{}] ({}/{} slots).", slot, store_->Count(), kScratchSlots));
  }
  return ErrorResult("unknown action: " + action + " (want set / clear)");
}

std::shared_ptr<ScratchTool> NewScratchTool(std::shared_ptr<PinSlots> store) {
  return std::make_shared<ScratchTool>(std::move(store));
}

// ---- todo_write ----

namespace {

// The ordered JSON type keeps the keys as inserted; the plain one would sort content before id.
nlohmann::ordered_json ItemJSON(const TodoItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["content"] = item.content;
  j["status"] = item.status;
  if (!item.priority.empty()) j["priority"] = item.priority;
  return j;
}

// Decodes the "items" value with the conventions of the argument decoder:
// null keeps the zero value, unknown keys are ignored, a wrong type fails.
errs::Result<std::vector<TodoItem>> DecodeItems(const std::string& raw) {
  std::vector<TodoItem> items;
  // No text for the items means an empty list, which Execute then stores in place of the old one.
  if (raw.empty()) return items;
  nlohmann::json doc = jsonkit::ParseOrDiscarded<nlohmann::json>(raw);
  // A discarded parse is not an array either, so text that is not JSON also ends here.
  if (!doc.is_array()) return errs::Fail("json: cannot unmarshal value into field \"items\" of type array of items");
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    TodoItem item;
    // A null element becomes an item with all fields empty instead of being skipped: [null] gives
    // a list of one.
    if (e.is_null()) {
      items.push_back(item);
      continue;
    }
    if (!e.is_object()) {
      return errs::Fail(fmt::format("json: cannot unmarshal value into field \"items[{}]\" of type item", i));
    }
    // The element is written out as text again so that ArgDecoder can apply the same rules to its
    // fields as to the arguments themselves.
    ArgDecoder fields(jsonkit::Dump(e));
    fields.Field("id", &item.id).Field("content", &item.content).Field("status", &item.status)
        .Field("priority", &item.priority);
    // The index counts from zero and names the first bad element; the items decoded before it are
    // discarded.
    if (!fields.ok()) return errs::Fail(fmt::format("items[{}]: {}", i, fields.error()));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::string TodoWriteTool::Description() const { return ToolDescription("todo_write"); }
ToolFacts TodoWriteTool::Facts() const {
  return {.kind = ToolKind::kThink,
          .bookkeeping = "the agent's own to-do list, in memory",
          .task_worker_default = true};
}
std::string TodoWriteTool::InputSchema() const { return ToolInputSchema("todo_write"); }

// The new list replaces the old one whole, so an item the call leaves out is gone. An error in any
// item returns before the lock is taken and keeps the old list.
errs::Result<Result> TodoWriteTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  std::string raw_items;
  ArgDecoder args(input);
  args.RawField("items", &raw_items);
  if (!args.ok()) return args.InvalidArgs();
  auto decoded = DecodeItems(raw_items);
  if (!decoded) return ErrorResult("invalid args: " + decoded.error().Text());

  std::vector<TodoItem> copy;
  {
    // Storing and copying under one lock ties the answer to this call's list, even if another call
    // replaces it at once. The text is then built without holding up other callers.
    std::lock_guard lock(mu_);
    items_ = std::move(*decoded);
    copy = items_;
  }
  std::string out = "Todo list updated:\n";
  for (const TodoItem& item : copy) {
    // A status other than these two, even an unknown one, gets the empty box.
    const char* mark = item.status == "completed" ? "[x]" : item.status == "in_progress" ? "[~]" : "[ ]";
    out += fmt::format("  {} {} — {}\n", mark, item.id, item.content);
  }
  return TextResult(std::move(out));
}

std::vector<TodoItem> TodoWriteTool::Items() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released.
  return items_;
}

std::string TodoWriteTool::ItemsJSON() const {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  // Items takes the lock itself, so mu_ must not be held here: a std::mutex cannot be locked twice
  // by one thread.
  for (const TodoItem& item : Items()) arr.push_back(ItemJSON(item));
  return jsonkit::Dump(arr);
}

std::shared_ptr<TodoWriteTool> NewTodoWriteTool() { return std::make_shared<TodoWriteTool>(); }

}  // namespace pelmo::tools::builtin
