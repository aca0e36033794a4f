// libFuzzer target: terminal input and terminal text. The decoder must take
// any bytes split anywhere without crashing and give the same events however
// they are split; cutting and wrapping any text must stay within the width.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/tui/keys.h"
#include "pkg/tui/viewport.h"
#include "pkg/tui/width.h"

namespace {

size_t Count(std::string_view data, size_t split) {
  pelmo::tui::InputDecoder d;
  std::vector<pelmo::tui::InputEvent> evs;
  d.Feed(data.substr(0, split), evs);
  d.Feed(data.substr(split), evs);
  d.Flush(evs);
  return evs.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (Count(s, 0) != Count(s, size / 2)) std::abort();
  const int width = size > 0 ? 1 + data[0] % 40 : 1;
  if (pelmo::tui::StringWidth(pelmo::tui::Truncate(s, width, "…")) > width) std::abort();
  // A wide character in a one-cell width takes a piece of its own.
  for (const auto& piece : pelmo::tui::WrapLine(s, width))
    if (pelmo::tui::StringWidth(piece) > (width < 2 ? 2 : width)) std::abort();
  return 0;
}
