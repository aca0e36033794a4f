// The one model call memory work makes (extraction, consolidation, the user
// pages): a system text and one user message in, the reply's text out. The
// extractor, the consolidator and the page writer take it as a function, so
// that tests answer with scripted replies and the agent binds a provider
// client and model name to it once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::llm {
class Client;
}

namespace pelmo::memory {

// Safe for concurrent use when the bound client is (every provider client is).
using ModelCall =
    std::function<errs::Result<std::string>(const kit::Context& ctx, const std::string& system, const std::string& user)>;

// A ModelCall over a provider client: one streamed request with call kind
// "memory", no tools, temperature or token limit; the text of every
// text_delta joined. An error event ends the call with its error; a call
// that cannot start gives the client's error. Empty when client is null or
// model is blank.
ModelCall ClientModelCall(std::shared_ptr<llm::Client> client, std::string model);

}  // namespace pelmo::memory
