// Client: the interface every chat provider implements (one connection to
// one configured provider entry).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/stream.h"
#include "pkg/llm/types.h"

namespace pelmo::llm {

// Implementations must be safe for concurrent use: a turn and background
// model calls of the same agent may stream through one client at once, each
// call with its own reader thread and Stream.
class Client {
 public:
  virtual ~Client() = default;

  // Starts one model call and returns its reply as an owned Stream. The
  // stream contract:
  //  - On success one provider thread sends the reply's events in order and
  //    closes the channel when the reply ends (for HTTP providers success
  //    means the request was sent and answered with a success status).
  //  - text_delta and thinking_delta pieces are appended in order.
  //  - A tool call opens with tool_call_start (id, name), its arguments
  //    arrive as tool_call_delta pieces with the same id, and tool_call_end
  //    with the id closes it. Several calls may be open at once.
  //  - usage carries the counts of that vendor event (a reply may carry
  //    several); finish carries the finish reason.
  //  - error reports a failure met while reading the reply; consumers stop at
  //    the first one. When ctx ends, or the Stream is cancelled or dropped,
  //    the stream just ends (the channel is closed) without an error event;
  //    the provider thread sends with the stream's own context, so it never
  //    blocks on a consumer that has gone away.
  // An error returned here means no reply is streamed: the request could not
  // be built, or the exchange failed for good.
  virtual errs::Result<Stream> ChatStream(const kit::Context& ctx, const ChatRequest& req) = 0;

  // The name of the provider entry the client was built from.
  virtual std::string Name() const = 0;

  // The provider type word: "anthropic", "openai_chat", "openai_responses" or "mock".
  virtual std::string Type() const = 0;
};

}  // namespace pelmo::llm
