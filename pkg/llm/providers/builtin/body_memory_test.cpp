// How much heap building one request body takes beside the request: the
// body itself and little more. A tree of the messages, joined texts or a
// dump that grows its buffer step by step each hold another copy of a large
// input, and a 50 MB piped prompt then needs several times its size.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

namespace pelmo::providers {
namespace {

// A log-like input: short lines, so every line end is escaped.
llm::ChatRequest LargeRequest() {
  std::string input;
  input.reserve(16 << 20);
  while (input.size() < (16 << 20)) input += "line of the piped input, plain ASCII text to stand for a log file\n";
  llm::ChatRequest req;
  req.model = "m";
  req.system = "system";
  req.messages = {llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("Summarise:"), llm::ContentBlock::OfText(input)}, false},
                  llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfText("ok")}, false}};
  return req;
}

template <typename Build>
void ExpectAboutOneBody(const char* name, Build build) {
  const llm::ChatRequest req = LargeRequest();
  g_peak = g_live.load();
  const size_t before = g_live.load();
  auto body = build(req);
  ASSERT_TRUE(body.has_value()) << name;
  const size_t extra = g_peak.load() - before;
  // The body and its reserve for escapes; one more copy of the input
  // anywhere would pass 1.5 bodies.
  EXPECT_LT(static_cast<double>(extra), 1.5 * static_cast<double>(body->size()))
      << name << ": " << extra << " bytes at the peak for a body of " << body->size();
}

TEST(RequestBodyMemoryTest, BuildingABodyTakesAboutOneBodyOfHeap) {
  ExpectAboutOneBody("openai_chat", [](const llm::ChatRequest& req) { return openai_chat::BuildRequestBody(req); });
  ExpectAboutOneBody("anthropic", [](const llm::ChatRequest& req) {
    return anthropic::BuildRequestBody(kit::Context::Background(), req);
  });
}

}  // namespace
}  // namespace pelmo::providers
