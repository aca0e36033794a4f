// The standard reason phrase of an HTTP status code.
#pragma once

#include <string_view>

namespace pelmo::httpkit {

// "OK" for 200, "Not Found" for 404, ...; "" for a code without one.
std::string_view StatusText(int code);

}  // namespace pelmo::httpkit
