// Test doubles and a harness for driving an Agent through its public API.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/event.h"
#include "pkg/config/config.h"
#include "pkg/llm/client.h"
#include "pkg/llm/registry.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/registry.h"

namespace pelmo::agent::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One scripted answer of ScriptedClient.
struct Answer {
  std::optional<errs::Error> open_err;  // ChatStream fails with it
  std::vector<llm::StreamEvent> events;
  bool hold = false;  // after the events, keep the stream open until it is cancelled
};

inline llm::StreamEvent Ev(llm::StreamEventType type, std::string text = {}) {
  llm::StreamEvent ev;
  ev.type = type;
  ev.text = std::move(text);
  return ev;
}
inline llm::StreamEvent Finish(llm::FinishReason r) {
  llm::StreamEvent ev;
  ev.type = llm::StreamEventType::kFinish;
  ev.finish_reason = r;
  return ev;
}
inline std::vector<llm::StreamEvent> Call(std::string id, std::string name, std::string args) {
  llm::StreamEvent start;
  start.type = llm::StreamEventType::kToolCallStart;
  start.tool_call_id = id;
  start.tool_call_name = std::move(name);
  llm::StreamEvent delta;
  delta.type = llm::StreamEventType::kToolCallDelta;
  delta.tool_call_id = id;
  delta.tool_call_delta = std::move(args);
  llm::StreamEvent end;
  end.type = llm::StreamEventType::kToolCallEnd;
  end.tool_call_id = std::move(id);
  return {start, delta, end};
}
inline Answer TextAnswer(std::string text) {
  return Answer{std::nullopt, {Ev(llm::StreamEventType::kTextDelta, std::move(text)), Finish(llm::FinishReason::kStop)}, false};
}
inline Answer CallsAnswer(const std::vector<std::vector<llm::StreamEvent>>& calls) {
  Answer a;
  for (const auto& c : calls) a.events.insert(a.events.end(), c.begin(), c.end());
  a.events.push_back(Finish(llm::FinishReason::kToolCalls));
  return a;
}

// A chat client that records every request and plays scripted answers; with
// none queued it answers "done".
class ScriptedClient final : public llm::Client {
 public:
  explicit ScriptedClient(std::string name) : name_(std::move(name)) {}

  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    Answer a = TextAnswer("done");
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      if (!answers_.empty()) {
        a = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (a.open_err) return errs::Fail(*a.open_err);
    return llm::Stream::Start(ctx, [a = std::move(a)](const kit::Context& sctx, llm::EventChannel& out) {
      for (const auto& ev : a.events) {
        if (!out.Send(sctx, ev)) return;
      }
      if (a.hold) sctx.Wait();
    });
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "scripted"; }

  void Push(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<llm::ChatRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<llm::ChatRequest> requests_;
};

// A tool whose behaviour a test supplies.
class ProbeTool final : public tools::Tool, public tools::HasSafety {
 public:
  using Fn = std::function<errs::Result<tools::Result>(const kit::Context&, std::string_view)>;
  ProbeTool(std::string name, tools::Safety safety, Fn fn) : name_(std::move(name)), safety_(safety), fn_(std::move(fn)) {}
  std::string Description() const override { return "probe"; }
  errs::Result<tools::Result> Execute(const kit::Context& ctx, std::string_view input, tools::ExecEnv&) override {
    ++calls;
    return fn_(ctx, input);
  }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return modes; }
  std::string Name() const override { return name_; }
  tools::Safety GetSafety() const override { return safety_; }
  tools::Safety SafetyForInput(std::string_view input) const override {
    return safety_for_input ? safety_for_input(input) : safety_;
  }
  tools::ToolFacts Facts() const override { return facts; }

  std::atomic<int> calls{0};
  // Set before the tool is offered: the class of one call by its input
  // (unset: the declared safety).
  std::function<tools::Safety(std::string_view input)> safety_for_input;
  std::vector<std::string> modes;  // empty: every mode; set before the tool is offered
  tools::ToolFacts facts;          // set before the tool is offered

 private:
  std::string name_;
  tools::Safety safety_;
  Fn fn_;
};

// Receives until the channel closes (or a generous guard passes).
struct Collected {
  std::vector<Event> events;
  bool closed = false;

  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(EventTypeName(e.type));
    return out;
  }
  std::string Text() const {
    std::string out;
    for (const auto& e : events) {
      if (e.type == EventType::kAssistantText) out += e.text;
      if (e.type == EventType::kNotice) out += NoticeText(e.notice);
    }
    return out;
  }
  const Event* Last(EventType type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->type == type) return &*it;
    }
    return nullptr;
  }
  int Count(EventType type) const {
    int n = 0;
    for (const auto& e : events) n += e.type == type ? 1 : 0;
    return n;
  }
};

inline Collected Collect(const EventChannel& ch, std::chrono::milliseconds guard = 60s) {
  Collected c;
  const auto end = kit::Clock::now() + guard;
  for (;;) {
    auto r = ch->RecvFor(end - kit::Clock::now());
    if (r.ok()) {
      c.events.push_back(std::move(*r.value));
      continue;
    }
    c.closed = r.status == kit::RecvStatus::kClosed;
    return c;
  }
}

using testkit::Eventually;

inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh temp directory, removed at the end.
class TempDir {
 public:
  const fs::path& path() const { return path_; }

 private:
  testkit::TempDir dir_{"agent-test"};
  fs::path path_{dir_.path()};
};

// Registers a factory of a type word that hands out clients a test made.
inline void RegisterScripted(const std::string& type,
                             std::function<std::shared_ptr<llm::Client>(const config::ProviderConfig&)> make) {
  llm::RegisterFactory(type, [make](config::ProviderConfig cfg) -> errs::Result<std::shared_ptr<llm::Client>> {
    return make(cfg);
  });
}

// Makes providers of type word `type` hand out these clients, by provider
// name, until the next call for the same type (each test's SetUp). The type
// is registered once per process, at its first use.
inline void ServeClients(const std::string& type, std::map<std::string, std::shared_ptr<llm::Client>> clients) {
  static std::mutex mu;
  static std::map<std::string, std::map<std::string, std::shared_ptr<llm::Client>>> served;
  std::lock_guard lock(mu);
  if (served.count(type) == 0) {
    RegisterScripted(type, [type](const config::ProviderConfig& cfg) -> std::shared_ptr<llm::Client> {
      std::lock_guard lock(mu);
      return served[type][cfg.name];
    });
  }
  served[type] = std::move(clients);
}

// A config with one provider of type word `type` per name, the first being
// the default, with model "m1".
inline std::shared_ptr<config::Config> ScriptedConfig(const std::string& type,
                                                      const std::vector<std::string>& names = {"main"}) {
  auto cfg = std::make_shared<config::Config>();
  for (const auto& name : names) {
    config::ProviderConfig p;
    p.name = name;
    p.type = type;
    cfg->providers.push_back(p);
  }
  cfg->agent.default_provider = names.front();
  cfg->agent.default_model = "m1";
  return cfg;
}

// An agent on cfg's providers working in cwd; a fresh tool registry unless o
// has one. A failure fails the test (and gives null).
inline std::shared_ptr<Agent> NewAgent(const std::shared_ptr<config::Config>& cfg, const fs::path& cwd, Options o = {}) {
  o.config = cfg;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, cfg->agent.default_provider));
  if (!o.tool_reg) o.tool_reg = tools::NewRegistry();
  o.cwd = cwd.string();
  auto a = Agent::New(std::move(o));
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  return a ? *a : nullptr;
}

// A slow machine (or ThreadSanitizer) makes any call take a millisecond or
// more, which puts a "[took …] " prefix on its result; tests compare what the
// tool said, so the prefix is dropped here.
inline std::string WithoutDurationPrefix(std::string t) {
  if (t.starts_with("[took ")) {
    const auto end = t.find("] ");
    if (end != std::string::npos) t.erase(0, end + 2);
  }
  return t;
}

inline std::vector<std::string> ToolResultTexts(const std::vector<llm::Message>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) {
    if (m.role != llm::kRoleTool) continue;
    for (const auto& b : m.content) {
      if (!b.tool_result) continue;
      std::string t;
      for (const auto& c : b.tool_result->content) t += c.text;
      out.push_back(WithoutDurationPrefix(std::move(t)));
    }
  }
  return out;
}

}  // namespace pelmo::agent::testing
