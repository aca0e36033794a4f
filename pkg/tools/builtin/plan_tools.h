// Three small tools that carry no work of their own but let the model
// structure it: exit_plan_mode hands a finished plan to the user in plan
// mode (front ends recognise its result by kPlanSubmittedPrefix);
// scratch pins short notes into a sub-agent's own prompt through its pins
// store; todo_write keeps the session's ordered to-do list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// The start of a successful exit_plan_mode answer; the plan follows it.
inline constexpr std::string_view kPlanSubmittedPrefix = "[plan submitted]\n\n";

class ExitPlanModeTool : public Tool {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePlan}; }
  std::string Name() const override { return "exit_plan_mode"; }
  ToolFacts Facts() const override;
};

// What scratch needs of a pins store: labelled slots of short text. The
// context-management pins store implements it (directly or by an adapter).
class PinSlots {
 public:
  virtual ~PinSlots() = default;
  // Stores or replaces the slot (the store cuts long content and refuses a
  // label beyond its slot limit; the error text is shown to the model).
  virtual errs::Status Set(const std::string& label, const std::string& content) = 0;
  // Removes the slot; an absent label is no error.
  virtual void Clear(const std::string& label) = 0;
  // The number of slots in use.
  virtual size_t Count() const = 0;
};

// Slots a pins store holds at most (shown in scratch's answers).
inline constexpr size_t kScratchSlots = 5;

class ScratchTool : public Tool {
 public:
  // store may be null: every call then answers that the store is missing.
  explicit ScratchTool(std::shared_ptr<PinSlots> store) : store_(std::move(store)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "scratch"; }

 private:
  std::shared_ptr<PinSlots> store_;
};

std::shared_ptr<ScratchTool> NewScratchTool(std::shared_ptr<PinSlots> store);

// One entry of the to-do list. JSON: {"id", "content", "status", "priority"?}.
struct TodoItem {
  std::string id;
  std::string content;
  std::string status;    // "pending", "in_progress", "completed" (not checked)
  std::string priority;  // "high", "medium", "low" or empty

  bool operator==(const TodoItem&) const = default;
};

// Holds the list for the life of its registry (a sub-agent given the tool
// shares the parent's object and list). Safe for concurrent use.
class TodoWriteTool : public Tool {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "todo_write"; }
  ToolFacts Facts() const override;

  // A copy of the current list.
  std::vector<TodoItem> Items() const;
  // The list as JSON text (an array of the records above).
  std::string ItemsJSON() const;

 private:
  mutable std::mutex mu_;
  std::vector<TodoItem> items_;
};

std::shared_ptr<TodoWriteTool> NewTodoWriteTool();

}  // namespace pelmo::tools::builtin
