// Reading a reply stream in tests: every event in a short text form, so that
// expected streams read as tables.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/llm/client.h"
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

}  // namespace pelmo::providers::testing
