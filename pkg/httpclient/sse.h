// Server-sent event streams: an incremental scanner fed arbitrary pieces of
// a body, and ScanSSE, which runs it over a response.
//
// Lines end at LF, CRLF or a lone CR (a CRLF split between two pieces counts
// once). A leading UTF-8 byte order mark is dropped. Per line:
//   ""              dispatches the pending event
//   ":..."          a comment, skipped
//   no ":"          skipped
//   "name:value"    the value loses one leading space if it has one;
//                   "data" appends the value and a line feed to the data,
//                   "event" sets the event name, "id" sets the last event id
//                   (kept across events; a value holding NUL is ignored),
//                   every other field is skipped.
// Dispatching does nothing when both data and event name are empty; else the
// handler gets the event name, the data without its trailing line feeds and
// the last event id, and data and name are emptied. At the end of the stream
// an unterminated last line is handled and the pending event dispatched.
// Bytes pass through as they are: invalid UTF-8 is the consumer's concern.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::httpclient {

class ResponseStream;

// A line or an event larger than the scanner's bounds.
inline constexpr errs::Sentinel kSSETooLarge{"event stream line or event too large"};

struct SSEEvent {
  std::string event;  // "" when the stream named none
  std::string data;
  std::string id;  // the last event id seen so far in the stream
};

// Returning an error stops the scan; the error is given back unchanged.
using SSEHandler = std::function<errs::Status(const SSEEvent& event)>;

struct SSEOptions {
  // A longer line fails the scan with kSSETooLarge (kind protocol).
  size_t max_line_bytes = size_t{16} << 20;
  // Likewise for the data of one event, gathered over several lines.
  size_t max_event_bytes = size_t{16} << 20;
};

// Memory stays within the bounds above plus one piece of input. A plain
// value: not synchronized; one scanner per stream.
class SSEScanner {
 public:
  explicit SSEScanner(SSEOptions options = {});

  // Scans a piece of the stream, calling handler for each completed event.
  // After a failure (bounds or handler) every later call gives that error.
  errs::Status Feed(std::string_view chunk, const SSEHandler& handler);
  // The end of the stream: the last line and event, if any. Feed must not
  // follow.
  errs::Status Finish(const SSEHandler& handler);

 private:
  errs::Status Line(std::string_view line, const SSEHandler& handler);
  errs::Status Dispatch(const SSEHandler& handler);
  errs::Status Fail(errs::Error err);

  SSEOptions options_;
  std::string partial_;    // an unterminated line carried over
  bool skip_lf_ = false;   // the last piece ended in CR: an LF next belongs to it
  bool first_line_ = true; // a byte order mark may still come
  std::string data_;
  std::string event_;
  std::string id_;
  SSEEvent out_;
  std::optional<errs::Error> failure_;
};

// Scans the body of a response. The context is looked at before each
// dispatched event: once it has ended the scan stops with its error. Ends with
// the handler's error, a read failure of the body, or none at the end.
errs::Status ScanSSE(const kit::Context& ctx, ResponseStream& body, const SSEHandler& handler,
                     SSEOptions options = {});

}  // namespace pelmo::httpclient
