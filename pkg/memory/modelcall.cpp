/*
 * Turns a chat client and a model name into a function that sends one streaming request per call
 * and drains the stream into a single string.
 */
#include "pkg/memory/modelcall.h"

#include "pkg/llm/client.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::memory {

ModelCall ClientModelCall(std::shared_ptr<llm::Client> client, std::string model) {
  if (client == nullptr || textutil::TrimSpace(model).empty()) return nullptr;
  // The closure owns the client and the model name, so it can outlive the caller; request and text
  // are locals of each call.
  return [client = std::move(client), model = std::move(model)](const kit::Context& ctx, const std::string& system,
                                                                 const std::string& user) -> errs::Result<std::string> {
    llm::ChatRequest req;
    req.model = model;
    req.system = system;
    req.messages.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(user)}});
    req.stream = true;
    req.call_kind = llm::kCallMemory;
    auto stream = client->ChatStream(ctx, req);
    if (!stream) return errs::Fail(stream.error());
    std::string text;
    for (;;) {
      auto ev = stream->Recv(ctx);
      if (!ev.ok()) break;
      if (ev.value->type == llm::StreamEventType::kTextDelta) {
        text += ev.value->text;
      } else if (ev.value->type == llm::StreamEventType::kError) {
        return errs::Fail(ev.value->err.value_or(errs::Error::Plain("model stream error")));
      }
    }
    // A cancelled context can also end the loop above, and without this check a reply cut short
    // would pass for a whole one.
    if (auto err = ctx.Err()) return errs::Fail(*err);
    return text;
  };
}

}  // namespace pelmo::memory
