// Reading a reply stream in tests: every event in a short text form, so that
// expected streams read as tables.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/llm/client.h"
#include "pkg/llm/providers/common/sse.h"
#include "pkg/llm/types.h"

namespace pelmo::providers::testing {

// One event as text:
//   text:<text>  thinking:<text>  start:<id>/<name>  delta:<id>:<piece>
//   end:<id>  usage:<in>/<out>/<cache read>/<cache write>  finish:<reason>
//   error:<kind>:<error text>
std::string Describe(const llm::StreamEvent& ev);

struct Drained {
  std::vector<llm::StreamEvent> events;
  bool closed = false;  // false: the guard time passed first (a hung stream)
};

// Receives until the channel is closed, giving up after guard.
Drained Drain(llm::Stream& stream, std::chrono::milliseconds guard = std::chrono::seconds(30));

// Drain, described; a stream that did not close ends with "<not closed>".
std::vector<std::string> DrainDescribed(llm::Stream& stream,
                                        std::chrono::milliseconds guard = std::chrono::seconds(30));

// A recorded event stream fed through decode (common::DecodeRecorded),
// described; a decode failure ends the list with "stopped:<error text>".
std::vector<std::string> DescribeRecorded(std::string_view stream, const common::DataFunc& decode);

}  // namespace pelmo::providers::testing
