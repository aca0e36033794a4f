// The secrets that keep other local accounts out of our servers (the
// history daemon, `serve`, the dashboard, workloom): made from OpenSSL's
// random generator, presented as bearer tokens, compared in time that tells
// a guesser nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::httpkit {

// bytes random bytes as lower-case hex digits (64 for the default 32).
// Fails only when the generator does.
errs::Result<std::string> NewHexToken(std::size_t bytes = 32);
// bytes random bytes as unpadded URL-safe base64, which needs no escaping
// in a URL (22 characters for 16 bytes). Fails only when the generator does.
errs::Result<std::string> NewURLToken(std::size_t bytes);

// True when got equals expected. Both are compared through their SHA-256
// digests in constant time, so the time taken shows neither how much of a
// guess was right nor how long the token is. An empty expected token never
// matches.
bool TokenEqual(std::string_view expected, std::string_view got);

// The header value that presents token: "Bearer <token>".
std::string BearerValue(std::string_view token);
// The token of an Authorization header value ("Bearer <token>", the scheme
// in any letter case, blanks around the token dropped); empty when it has
// another form.
std::string_view TokenFromBearer(std::string_view header_value);

}  // namespace pelmo::httpkit
