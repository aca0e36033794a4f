#include "pkg/tools/builtin/masked_writes.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/secret_values.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/scan.h"
#include "pkg/tools/builtin/secret_files.h"

namespace pelmo::tools::builtin {
namespace {

constexpr std::string_view kMaskHead = "****";
// A mask shows this many characters of its secret after the head.
constexpr int kShownTail = 4;

// The head and the next kShownTail characters of text at `at`, or empty
// when the text ends before them.
std::string_view MaskAt(std::string_view text, size_t at) {
  size_t end = at + kMaskHead.size();
  for (int n = 0; n < kShownTail; ++n) {
    if (end >= text.size()) return {};
    end += std::max<size_t>(1, textutil::DecodeRune(text.substr(end)).width);
  }
  return text.substr(at, std::min(end, text.size()) - at);
}

// Every mask of a secret of pelmo's that the model may have been shown, as
// its head and tail: a second secret of one file with the same tail is
// shown with "#2" after its mask, which carries the first part anyway. A
// mask without a tail (a secret under eight characters) is left out.
std::vector<std::string> ShownMasks(const std::string& project_dir) {
  std::vector<std::string> all = config::ProcessSecretValues()->Masks();
  const std::vector<std::string> by_file = SecretFiles::Find(project_dir).Masks();
  all.insert(all.end(), by_file.begin(), by_file.end());
  std::vector<std::string> out;
  for (const std::string& m : all) {
    if (!m.starts_with(kMaskHead)) continue;
    const std::string_view shown = MaskAt(m, 0);
    if (!shown.empty()) out.emplace_back(shown);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The line of text that holds the byte at `at`, without its line break.
std::string_view LineAt(std::string_view text, size_t at) {
  const size_t nl = text.rfind('\n', at);
  const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
  const size_t end = std::min(text.find('\n', at), text.size());
  return text.substr(begin, end - begin);
}

// The lines of text that hold the head of a mask.
std::unordered_set<std::string_view> LinesWithHeads(std::string_view text) {
  std::unordered_set<std::string_view> out;
  for (size_t at = text.find(kMaskHead); at != std::string_view::npos; at = text.find(kMaskHead, at)) {
    const std::string_view line = LineAt(text, at);
    out.insert(line);
    at = static_cast<size_t>(line.data() - text.data()) + line.size();
  }
  return out;
}

}  // namespace

bool MayCarryMask(std::string_view text) { return text.find(kMaskHead) != std::string_view::npos; }

std::optional<std::string> MaskedWriteRefusal(const std::string& path, std::string_view content,
                                              std::string_view before, const std::string& project_dir) {
  if (!MayCarryMask(content)) return std::nullopt;
  const std::vector<std::string> masks = ShownMasks(project_dir);
  if (masks.empty()) return std::nullopt;
  std::optional<std::unordered_set<std::string_view>> held;  // made at the first mask
  for (size_t at = content.find(kMaskHead); at != std::string_view::npos; at = content.find(kMaskHead, at + 1)) {
    const std::string_view mask = MaskAt(content, at);
    if (mask.empty() ||
        !std::binary_search(masks.begin(), masks.end(), mask,
                            [](std::string_view a, std::string_view b) { return a < b; })) {
      continue;
    }
    if (!held) held = LinesWithHeads(before);
    const std::string_view line = LineAt(content, at);
    if (held->count(line) > 0) continue;
    const size_t line_no = CountNewlines(content.data(), static_cast<size_t>(line.data() - content.data())) + 1;
    return fmt::format(
        "refused: line {} of the new content for {} carries {}, the mask a secret of pelmo's (an API key or token) "
        "was shown as, not the secret itself; written there it would stand in place of the secret, which would be "
        "lost. Nothing was written. Leave the lines that hold a masked secret as they are in the file (edit_file "
        "on the other lines keeps them), or ask the user to type the secret into that line themselves.",
        line_no, path, mask);
  }
  return std::nullopt;
}

}  // namespace pelmo::tools::builtin
