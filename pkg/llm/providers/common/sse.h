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
#include "pkg/llm/providers/common/retry.h"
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

// Called once when the body ended without a read failure. A decoder that has
// not seen its wire's end of a reply (a finish reason or "[DONE]", Anthropic's
// message_stop) fails here, so that a reply cut short by a closed connection
// is a broken stream, never taken for a complete answer. Its error is sent
// like decode's. Empty: the end of the body is not checked.
using EndFunc = std::function<errs::Status()>;

// The reader of one streamed reply, run on the calling thread: scans body,
// passes the data of every event with non-empty data to decode (the event
// name is not used), and sends what it emits into out with ctx, so a consumer
// that cancels ctx (or drops its Stream) never leaves the reader blocked on a
// full channel. When the scan fails while ctx is live, one "error" event
// follows: decode's own error as it is, or a read failure as an error of kind
// network (protocol for an oversized line or event) with op and message "sse"
// wrapping the cause. When the body ends cleanly, end (if any) is asked, and
// its error follows the same way. After an ended ctx nothing more is sent.
// Finally closes the body, then out.
void RunReader(const kit::Context& ctx, std::unique_ptr<httpclient::ResponseStream> body,
               llm::EventChannel& out, std::string_view op, const DataFunc& decode, const EndFunc& end = {});

// RunReader on a reader thread of a new llm::Stream, which owns the body and
// the decoder: what a provider's ChatStream hands its caller once the
// response is open. ctx and cancel are the stream's own context (a child of
// the caller's) under which the request was opened: the body then watches
// the same context the reader checks, so a cancellation of the caller is
// never mistaken for a broken stream.
llm::Stream StartDecoding(kit::Context ctx, kit::CancelFunc cancel, std::unique_ptr<httpclient::ResponseStream> body,
                          std::string op, DataFunc decode, EndFunc end = {});

// A provider's ChatStream after its body is built: opens the request build
// makes with DoWithRetry under a child context of ctx and hands the response
// to StartDecoding with decode and end. The child is the stream's own context, so
// dropping the stream also ends the body's read. On failure the child is
// cancelled and DoWithRetry's error returned.
errs::Result<llm::Stream> OpenStream(const kit::Context& ctx, const httpclient::Client& http, std::string_view op,
                                     const RequestBuilder& build, const RetryOptions& retry, DataFunc decode,
                                     EndFunc end = {});

// Feeds a whole recorded stream through the scanner and decode, with no
// transport and no channel; emit gets every event. At its end, end (if any)
// is asked and its error returned. For benchmarks and tests of the decoders.
errs::Status DecodeRecorded(std::string_view stream, const DataFunc& decode, const Emit& emit,
                            size_t piece_bytes = 32768, const EndFunc& end = {});

}  // namespace pelmo::providers::common
