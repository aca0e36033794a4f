/*
 * Cuts a pushed byte stream into lines and folds the lines into events. Feed finds the line ends
 * and gives each finished line to Line, which gathers the fields; an empty line goes on to
 * Dispatch, which calls the handler. Whatever a chunk leaves open is carried in partial_ and
 * skip_lf_, so the events do not depend on where the input was cut. A broken bound or a handler
 * error goes through Fail, which stores it so that later calls return it at once.
 */
#include "pkg/httpclient/sse.h"

#include <cstring>

namespace pelmo::httpclient {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The offset of the first CR or LF at or after from, or npos.
size_t FindLineEnd(std::string_view s, size_t from) {
  // The CR search stops at the first LF, so a chunk of many LF-ended lines is not scanned to its
  // end for each one. In "a\r\nb" the LF is at 2, the CR search covers two bytes and finds 1.
  const char* p = s.data() + from;
  size_t n = s.size() - from;
  const void* lf = std::memchr(p, '\n', n);
  size_t limit = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
  const void* cr = std::memchr(p, '\r', limit);
  if (cr != nullptr) return from + static_cast<size_t>(static_cast<const char*>(cr) - p);
  if (lf != nullptr) return from + limit;
  return std::string_view::npos;
}

errs::Error TooLarge(std::string_view what, size_t limit) {
  return errs::Error::Wrap(errs::Kind::kProtocol, "sse", errs::Error::Of(kSSETooLarge),
                           fmt::format("{} longer than {} bytes", what, limit));
}

}  // namespace

SSEScanner::SSEScanner(SSEOptions options) : options_(options) {}

errs::Status SSEScanner::Fail(errs::Error err) {
  failure_ = err;
  return errs::Fail(std::move(err));
}

errs::Status SSEScanner::Feed(std::string_view chunk, const SSEHandler& handler) {
  if (failure_) return errs::Fail(*failure_);
  size_t i = 0;
  // After "data: x\r" an LF opening the next chunk would otherwise count as a blank line and
  // dispatch too early. An empty chunk decides nothing, so the flag stays set.
  if (skip_lf_ && !chunk.empty()) {
    skip_lf_ = false;
    if (chunk.front() == '\n') i = 1;
  }
  while (i < chunk.size()) {
    size_t end = FindLineEnd(chunk, i);
    size_t piece = (end == std::string_view::npos ? chunk.size() : end) - i;
    // Checked before copying, so an endless line costs at most the bound.
    if (partial_.size() + piece > options_.max_line_bytes) return Fail(TooLarge("line", options_.max_line_bytes));
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(i));
      break;
    }
    std::string_view line = chunk.substr(i, piece);
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (chunk[end] == '\r') {
      if (end + 1 < chunk.size()) {
        if (chunk[end + 1] == '\n') ++end;
      } else {
        skip_lf_ = true;
      }
    }
    i = end + 1;
    auto st = Line(line, handler);
    // line may be a view of partial_, so this must wait until Line has returned.
    partial_.clear();
    if (!st) return st;
  }
  return {};
}

errs::Status SSEScanner::Finish(const SSEHandler& handler) {
  if (failure_) return errs::Fail(*failure_);
  skip_lf_ = false;
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto st = Line(last, handler); !st) return st;
  }
  return Dispatch(handler);
}

errs::Status SSEScanner::Line(std::string_view line, const SSEHandler& handler) {
  // The first line arrives here already joined, so a mark split between chunks is still
  // recognized.
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kBOM.size()) == kBOM) line.remove_prefix(kBOM.size());
  }
  if (line.empty()) return Dispatch(handler);
  if (line.front() == ':') return {};
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view field = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // The 1 is the line feed added below: with a bound of 21 and 14 bytes held, a value of 6 fits
    // and one of 7 fails.
    if (data_.size() + value.size() + 1 > options_.max_event_bytes) {
      return Fail(TooLarge("event data", options_.max_event_bytes));
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  }
  return {};
}

errs::Status SSEScanner::Dispatch(const SSEHandler& handler) {
  // An empty "data:" line leaves a line feed in data_, so it does dispatch, with empty data; an id
  // alone does not.
  if (data_.empty() && event_.empty()) return {};
  size_t keep = data_.find_last_not_of('\n');
  data_.resize(keep == std::string::npos ? 0 : keep + 1);
  // Swapping passes the text on without a copy and takes back the previous event's buffers for
  // reuse. The event given to the handler is therefore overwritten by the next dispatch.
  out_.data.swap(data_);
  out_.event.swap(event_);
  out_.id = id_;
  data_.clear();
  event_.clear();
  if (!handler) return {};
  auto st = handler(out_);
  if (!st) return Fail(st.error());
  return {};
}

}  // namespace pelmo::httpclient
