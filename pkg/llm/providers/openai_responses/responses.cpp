/*
 * Provides a placeholder client that can be built from a configuration but refuses each chat
 * request before any network work.
 */
#include "pkg/llm/providers/openai_responses/responses.h"

namespace pelmo::providers::openai_responses {

errs::Result<llm::Stream> Client::ChatStream(const kit::Context&, const llm::ChatRequest&) {
  return errs::Fail(errs::Error::New(errs::Kind::kInternal, "openai_responses.ChatStream",
                                     "openai_responses provider not yet implemented (stub)"));
}

// Only the name is taken from cfg; other fields are not checked here.
errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg) {
  return std::make_shared<Client>(std::move(cfg.name));
}

}  // namespace pelmo::providers::openai_responses
