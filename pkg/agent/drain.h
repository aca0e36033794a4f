// Draining one model reply: rebuilds the assistant message for the history
// and forwards its text to the user as Events, gathered into bursts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "pkg/agent/event_sink.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/stream.h"
#include "pkg/llm/types.h"

namespace pelmo::agent {

// Text waits at most this long before it is shown.
inline constexpr std::chrono::milliseconds kFlushInterval{200};

struct DrainResult {
  // Role assistant; blocks in the order they were completed.
  llm::Message reply;
  llm::FinishReason finish = llm::FinishReason::kNone;
  // Absent on a normal end; the stream's error event, or ctx's error.
  std::optional<errs::Error> err;
};

// Reads the stream to its end (or ctx's end). Text and reasoning deltas go
// to sink as one assistant_text / thinking event per burst: sent when the
// kind changes, a tool call starts, usage or the finish arrives, the stream
// ends, or kFlushInterval after the burst's first delta. These sends and the
// usage events wait for the consumer (bounded by ctx). on_input_tokens, when
// set, gets the input token count of every usage report.
//
// On an error event the runs and an open call are closed into the reply
// first; on ctx's end only blocks completed before it are kept.
DrainResult DrainStream(const kit::Context& ctx, llm::Stream& stream, EventSink& sink,
                        const std::function<void(int64_t)>& on_input_tokens);

}  // namespace pelmo::agent
