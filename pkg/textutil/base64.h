// Standard Base64 (RFC 4648 alphabet, with padding), as Go's
// base64.StdEncoding writes and reads it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::textutil {

std::string EncodeBase64(std::string_view bytes);
// EncodeBase64(bytes) appended to out, written in place (out grows once).
void AppendBase64(std::string& out, std::string_view bytes);

// The bytes of text. Line breaks (CR, LF) are skipped, as Go's decoder does;
// anything else outside the alphabet, missing or misplaced padding, and
// nonzero bits after the last byte fail with "illegal base64 data at input
// byte N" (N counts bytes of text, line breaks included).
errs::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace pelmo::textutil
