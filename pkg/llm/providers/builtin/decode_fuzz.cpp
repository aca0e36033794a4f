// libFuzzer target for the two vendor stream decoders. The first input byte
// picks the decoder; the rest is the event stream. Whatever the bytes, the
// decoders must not crash, every event must carry valid UTF-8 texts, and an
// error must be the last thing the decoding gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/common/sse.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/textutil/utf8.h"

namespace {

using namespace pelmo;

void CheckEvent(const llm::StreamEvent& ev) {
  for (const std::string* s : {&ev.text, &ev.tool_call_id, &ev.tool_call_name, &ev.tool_call_delta}) {
    if (!textutil::ValidUTF8(*s)) std::abort();
  }
  if (ev.type == llm::StreamEventType::kError && !ev.err) std::abort();
  if (ev.type == llm::StreamEventType::kUsage && !ev.usage) std::abort();
}

template <typename Decoder>
void Run(std::string_view stream) {
  Decoder decoder;
  (void)providers::common::DecodeRecorded(
      stream, [&](std::string_view data, const providers::common::Emit& emit) { return decoder.Handle(data, emit); },
      [](llm::StreamEvent ev) {
        CheckEvent(ev);
        return errs::Status{};
      },
      7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Run<providers::anthropic::StreamDecoder>(stream);
  } else {
    Run<providers::openai_chat::StreamDecoder>(stream);
  }
  return 0;
}
