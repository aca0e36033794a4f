// Reading the "data" entries of an OpenAI images answer where they lie in
// the body. An image arrives as one Base64 text as large as the image and a
// third more: a tree, or a parser that gathers each string into a token of
// its own, holds a second copy of it (growing, at times a third) beside the
// body. Here the body is checked as JSON and each entry's strings are left
// in place, to be decoded straight out of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::media::internal {

// One entry of the top-level "data" array: the raw contents of its
// "b64_json" and "url" strings (escapes and all; views into the body), empty
// when the member is absent or not a string.
struct ImageDataEntry {
  std::string_view b64, url;
  bool b64_escaped = false, url_escaped = false;
};

struct ImageData {
  bool saw_data = false;  // the top level has a "data" array
  // One per object of that array, in order. When "data" appears more than
  // once, the last one counts, as a JSON decoder would have it.
  std::vector<ImageDataEntry> entries;
};

// The entries of body, or nullopt when body is not one JSON value (blanks
// around it allowed; nesting deeper than 128 levels is refused).
std::optional<ImageData> ScanImageData(std::string_view body);

// The text of a raw string's contents as ScanImageData gives them.
std::string UnescapeJSONString(std::string_view raw, bool escaped);

}  // namespace pelmo::media::internal
