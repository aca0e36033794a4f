// HTTP header sets and the redaction of secrets before anything is printed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpkit/headers.h"

namespace pelmo::httpclient {

using Headers = httpkit::Headers;

// True for header names that carry credentials (Authorization, x-api-key,
// cookies, and any name mentioning a key, token, secret, password or auth).
bool IsSecretHeader(std::string_view name);

// "Name: value" lines joined by "\n", with the values of secret headers
// replaced by "[redacted]". The only form in which headers may be logged.
std::string RedactHeaders(const Headers& headers);

// The URL without user information and with the query and fragment replaced
// by "?[redacted]", since API keys travel in either. Used in error texts.
std::string RedactURL(std::string_view url);

}  // namespace pelmo::httpclient
