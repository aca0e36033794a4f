// Test helpers for extraction, consolidation and the user pages: a scripted
// model and a scratch pair of layer directories.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/memory/modelcall.h"
#include "pkg/memory/store.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::memory {

// Answers every call through `reply` (system, user) and records the calls.
class ScriptedModel {
 public:
  struct Call {
    std::string system;
    std::string user;
  };
  explicit ScriptedModel(std::function<errs::Result<std::string>(const std::string&, const std::string&)> reply)
      : reply_(std::move(reply)) {}

  ModelCall Bind() {
    return [this](const kit::Context&, const std::string& system, const std::string& user) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back({system, user});
      }
      return reply_(system, user);
    };
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::function<errs::Result<std::string>(const std::string&, const std::string&)> reply_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

struct Layers {
  testkit::TempDir dir{"memextract"};
  std::string user = dir / "user";
  std::string project = dir / "project";
  std::shared_ptr<FileStore> store = std::make_shared<FileStore>(user, project);
};

}  // namespace pelmo::memory
