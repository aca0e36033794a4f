// The model's direct access to long-term memory: recall_user_memory and
// recall_project_memory list or read one layer, recall_user_section reads a
// user page, save_memory writes one memory and delete_memory removes one.
//
// save_memory guards the user layer (which travels with the user into every
// project) against run-control directives that would be replayed into every
// later turn, and against project facts (paths, repository files, "this
// repo") leaking into the user's profile; confirmed=true overrides both.
//
// The tools hold no state of their own and are safe for concurrent use; the
// store guards itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/memory/memory.h"
#include "pkg/memory/store.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::memtools {

class RecallMemoryTool : public Tool, public HasSafety {
 public:
  RecallMemoryTool(memory::Layer layer, std::shared_ptr<memory::Store> store)
      : layer_(layer), store_(std::move(store)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override;
  ToolFacts Facts() const override { return {.kind = ToolKind::kRead, .task_worker_default = true}; }
  Safety GetSafety() const override { return Safety::kReadOnly; }

 private:
  memory::Layer layer_;
  std::shared_ptr<memory::Store> store_;
};

// Declares no safety class (it runs alone), but only reads a page.
class RecallUserSectionTool : public Tool {
 public:
  explicit RecallUserSectionTool(std::shared_ptr<memory::FileStore> store) : store_(std::move(store)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "recall_user_section"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kRead, .bookkeeping = "reads one of pelmo's own user pages and changes nothing",
            .task_worker_default = true};
  }

 private:
  std::shared_ptr<memory::FileStore> store_;
};

// Writes a file the user will see in every later session: mutating, and a
// permission gate asks, naming the layer's folder and the file.
class SaveMemoryTool : public Tool, public NamesDestination {
 public:
  explicit SaveMemoryTool(std::shared_ptr<memory::FileStore> store) : store_(std::move(store)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "save_memory"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kEdit, .task_worker_default = true}; }
  std::optional<CallDestination> DestinationOf(std::string_view input) const override;

 private:
  std::shared_ptr<memory::FileStore> store_;
};

// Asked about under the layer's folder, as save_memory is.
class DeleteMemoryTool : public Tool, public NamesDestination {
 public:
  using CompactFn = std::function<void(memory::Layer)>;
  explicit DeleteMemoryTool(std::shared_ptr<memory::FileStore> store) : store_(std::move(store)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "delete_memory"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kDelete, .task_worker_default = true}; }
  std::optional<CallDestination> DestinationOf(std::string_view input) const override;

  // Called with the layer after every successful delete (the agent drops the
  // layer's orphaned vectors there). Set once, before the tool is shared.
  void SetCompactAfter(CompactFn fn) { compact_after_ = std::move(fn); }

 private:
  std::shared_ptr<memory::FileStore> store_;
  CompactFn compact_after_;
};

// The five tools in their registration order. store may be null (every call
// then answers that memory is not configured).
std::vector<std::shared_ptr<Tool>> NewMemoryTools(const std::shared_ptr<memory::FileStore>& store);

// The marks of a project-scoped body ("absolute path /home/...", "in-repo
// file reference src/x.go", "phrase \"this repo\""), at most one per kind.
std::vector<std::string> ProjectScopeMarkers(std::string_view body);

}  // namespace pelmo::tools::memtools
