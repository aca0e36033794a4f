// Standard Base64 (RFC 4648, with padding), for carrying arbitrary bytes
// inside JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::textutil {

std::string Base64Encode(std::string_view bytes);
// nullopt on a character outside the alphabet, a bad length or bad padding.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace pelmo::textutil
