// A stand-in MCP connection for the tool tests: records calls and answers
// with a set reply or error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/mcp/client.h"

namespace pelmo::tools::builtin::testing {

class FakeMCPClient : public mcp::Client {
 public:
  explicit FakeMCPClient(std::string name, std::vector<mcp::Tool> tools = {}) : tools_(std::move(tools)) {
    spec_.name = std::move(name);
  }

  errs::Result<mcp::CallResult> CallTool(const kit::Context&, std::string_view tool_name,
                                         std::string_view arguments) override {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(tool_name), std::string(arguments));
    if (fail) return errs::Fail(*fail);
    return reply;
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::string ServerName() const override { return spec_.name; }
  std::string ServerVersion() const override { return {}; }
  std::vector<mcp::Tool> Tools() const override { return tools_; }
  const mcp::ServerSpec& Spec() const override { return spec_; }
  bool Connected() const override { return true; }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  mcp::CallResult reply;
  std::optional<errs::Error> fail;
  bool closed = false;

 private:
  mcp::ServerSpec spec_;
  std::vector<mcp::Tool> tools_;
};

}  // namespace pelmo::tools::builtin::testing
