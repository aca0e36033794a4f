// Reading a vendor's server-sent event stream into the events of a reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/sse.h"
#include "pkg/kit/context.h"
#include "pkg/llm/client.h"
#include "pkg/llm/types.h"

namespace pelmo::providers::common {

// Gets the event name ("" when none) and the data of each event.
using SSEFunc = std::function<errs::Status(std::string_view event, std::string_view data)>;

// Scans the body as an event stream (see httpclient/sse.h for the line rules
// and bounds) and calls handler per event. Ends with the handler's error, the
// context's error once it has ended, a read failure of the body, a bound
// passed (httpclient::kSSETooLarge), or none at the end of the body.
errs::Status ScanSSE(const kit::Context& ctx, httpclient::ResponseStream& body, const SSEFunc& handler);

// Hands one decoded event on; fails (with the context's error) once the
// consumer is gone, and the decoder then stops.
using Emit = std::function<errs::Status(llm::StreamEvent event)>;

// Decodes the data of one event into zero or more events. An error ends the
// stream: it is sent as the reply's "error" event (unless the context has
// ended), so it must be a complete record (kind, op, message).
using DataFunc = std::function<errs::Status(std::string_view data, const Emit& emit)>;

// The reader of one streamed reply, run on the calling thread: scans body,
// passes the data of every event with non-empty data to decode (the event
// name is not used), and sends what it emits into out with ctx, so a consumer
// that cancels ctx (or drops its Stream) never leaves the reader blocked on a
// full channel. When the scan fails while ctx is live, one "error" event
// follows: decode's own error as it is, or a read failure as an error of kind
// network (protocol for an oversized line or event) with op and message "sse"
// wrapping the cause. After an ended ctx nothing more is sent. Finally closes
// the body, then out.
void RunReader(const kit::Context& ctx, std::unique_ptr<httpclient::ResponseStream> body,
               llm::EventChannel& out, std::string_view op, const DataFunc& decode);

// RunReader on a reader thread of a new llm::Stream, which owns the body and
// the decoder: what a provider's ChatStream hands its caller once the
// response is open. ctx and cancel are the stream's own context (a child of
// the caller's) under which the request was opened: the body then watches
// the same context the reader checks, so a cancellation of the caller is
// never mistaken for a broken stream.
llm::Stream StartDecoding(kit::Context ctx, kit::CancelFunc cancel, std::unique_ptr<httpclient::ResponseStream> body,
                          std::string op, DataFunc decode);

// Feeds a whole recorded stream through the scanner and decode, with no
// transport and no channel; emit gets every event. For benchmarks and tests
// of the decoders.
errs::Status DecodeRecorded(std::string_view stream, const DataFunc& decode, const Emit& emit,
                            size_t piece_bytes = 32768);

}  // namespace pelmo::providers::common
