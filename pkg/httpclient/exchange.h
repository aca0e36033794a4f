// Internal to the client: what a ResponseStream reads from, whichever
// transport (libcurl, or the built-in plain-http one) runs the exchange.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/httpclient/client.h"

namespace pelmo::httpclient {

struct ResponseStream::Impl {
  virtual ~Impl() = default;

  int status = 0;
  Headers headers;
  std::string url;  // the URL that answered

  std::string current;  // handed out by Next
  size_t offset = 0;
  std::optional<errs::Error> failure;  // sticky

  // Moves the next received body bytes into current (clearing it first).
  // False at the end of the body; a failure is also kept in failure.
  virtual errs::Result<bool> Fill() = 0;
  // A failure already met, or the context's end, before any read.
  virtual std::optional<errs::Error> Blocked() = 0;
  // Where a redirect answer points, as an absolute URL; empty when nowhere.
  virtual std::string RedirectURL() = 0;
};

}  // namespace pelmo::httpclient
