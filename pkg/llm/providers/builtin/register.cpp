#include "pkg/llm/providers/builtin/register.h"

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/mock/mock.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/llm/providers/openai_responses/responses.h"
#include "pkg/llm/registry.h"

namespace pelmo::providers {

void RegisterAll() {
  llm::RegisterFactory(anthropic::kType, anthropic::New);
  llm::RegisterFactory(openai_chat::kType, openai_chat::New);
  llm::RegisterFactory(openai_responses::kType, openai_responses::New);
  llm::RegisterFactory(mock::kType, mock::New);
}

}  // namespace pelmo::providers
