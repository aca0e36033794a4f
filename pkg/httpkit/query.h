// Reading the query string of a request URL ("a=1&token=x%2By"), as our
// servers receive it after the "?".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::httpkit {

// Decodes one query component: "+" is a blank and "%XX" the byte XX; a "%"
// without two hex digits after it stays as it is.
std::string QueryUnescape(std::string_view s);

// The name=value items of a query, both decoded, in order. Empty items are
// skipped; an item without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The decoded value of the first item named name; empty when there is none.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace pelmo::httpkit
