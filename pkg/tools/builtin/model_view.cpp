/*
 * Applies a table of secret values to file bytes in the forms callers need: a masked copy, a
 * masked text with a map back to the original offsets, a cut position, and a content object that
 * masks on read. The ModelView methods share that table, and a null one turns value masking off.
 * Content and WholeRefusal first ask what the file is by device and inode, then deal with secret
 * values in its bytes.
 */
#include "pkg/tools/builtin/model_view.h"

#include <algorithm>

#include "pkg/config/secret_values.h"
#include "pkg/summary/content.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {
namespace {

// A file's content with the secret values masked length for length. Each
// read takes reach - 1 bytes more on both sides, so a value that overlaps
// the range is seen whole and masked, however the range cuts it.
class MaskedContent final : public summary::Content {
 public:
  // Both pointers must be non-null, since ReadAt dereferences them unchecked; ModelView::Content
  // builds this only when it has a table.
  MaskedContent(std::unique_ptr<summary::Content> raw, std::shared_ptr<const config::SecretValues> values)
      : raw_(std::move(raw)), values_(std::move(values)) {}

  // Masks keep the length, so sizes and offsets are those of the raw content.
  int64_t Size() const override { return raw_->Size(); }

  errs::Result<std::string> ReadAt(int64_t offset, int64_t n) const override {
    const int64_t size = Size();
    // A range that is empty or starts outside the content gives an empty string, not an error.
    if (offset < 0 || n <= 0 || offset >= size) return std::string();
    n = std::min(n, size - offset);
    const int64_t reach = static_cast<int64_t>(values_->longest());
    // With no values to look for, reach - 1 would be -1 and the window below would shrink instead
    // of grow.
    if (reach == 0) return raw_->ReadAt(offset, n);
    // With a longest value of 22, reading 10 bytes at 100 fetches 79 up to 131, and the answer
    // starts at 21 within that window.
    const int64_t lo = std::max<int64_t>(0, offset - (reach - 1));
    const int64_t hi = std::min(size, offset + n + (reach - 1));
    auto text = raw_->ReadAt(lo, hi - lo);
    if (!text) return text;
    // Masking comes before trimming: once the margins are gone, a value cut by the range would no
    // longer be recognised.
    values_->MaskKeepingLength(*text);
    const size_t from = static_cast<size_t>(offset - lo);
    if (from >= text->size()) return std::string();  // the file shrank since it was opened
    text->erase(0, from);
    // Shrinks only; resizing a short read up to n would pad it with zero bytes.
    if (text->size() > static_cast<size_t>(n)) text->resize(static_cast<size_t>(n));
    return text;
  }

 private:
  std::unique_ptr<summary::Content> raw_;
  std::shared_ptr<const config::SecretValues> values_;
};

}  // namespace

ModelView::ModelView(const ExecEnv& env) : ModelView(SecretFiles::Find(env.project_dir), env.secret_values) {}

ModelView::ModelView(SecretFiles files, std::shared_ptr<const config::SecretValues> values)
    : files_(std::move(files)), values_(std::move(values)) {}

errs::Result<std::string> ModelView::ReadSecretFile(int fd, const std::string& path, SecretKind kind) const {
  return ReadMasked(fd, path, kind);
}

std::optional<std::string> ModelView::Masked(std::string_view bytes) const {
  if (!values_) return std::nullopt;
  return values_->Masked(bytes);
}

// Copies the bytes between values and puts a mask in place of each value. For "k=" and a 22-byte
// key, the stretch 2 to 24 becomes "****9c21" at 2 to 10, recorded as begin 2, end 10, raw_begin
// 2, raw_end 24.
ShownText ModelView::Shown(std::string_view bytes) const {
  if (!values_) return ShownText(bytes);
  std::vector<config::SecretValues::Stretch> stretches = values_->Stretches(bytes);
  if (stretches.empty()) return ShownText(bytes);
  std::string text;
  text.reserve(bytes.size());
  std::vector<ShownText::Mask> masks;
  masks.reserve(stretches.size());
  size_t copied = 0;  // bytes before this are in text already
  for (config::SecretValues::Stretch& s : stretches) {
    // Relies on stretches coming in order without overlap; otherwise this unsigned subtraction
    // would wrap.
    text.append(bytes.substr(copied, s.begin - copied));
    const size_t at = text.size();
    text.append(s.mask);
    // The mask string is moved out here, so it must already have been appended.
    masks.push_back(ShownText::Mask{at, text.size(), s.begin, s.end, std::move(s.mask)});
    copied = s.end;
  }
  text.append(bytes.substr(copied));
  return ShownText(std::move(text), std::move(masks));
}

const ShownText::Mask* ShownText::Touched(size_t begin, size_t end) const {
  for (const Mask& m : masks_) {
    if (m.begin > end) break;  // masks are in order: none further on is touched
    // For a mask at 2 to 10, the range 9 to 12 touches it and 10 to 12 does not; an empty range
    // touches it at 5 but not at 2 or 10.
    const bool touched = begin == end ? (begin > m.begin && begin < m.end) : (begin < m.end && end > m.begin);
    if (touched) return &m;
  }
  return nullptr;
}

size_t ShownText::RawOffset(size_t at) const {
  size_t raw = at;
  for (const Mask& m : masks_) {
    if (m.end > at) break;
    // Swaps the shown length of a mask that ends at or before `at` for its raw length. With a mask
    // 2 to 10 over raw 2 to 24, offset 12 becomes 12 - 8 + 22 = 26.
    raw = raw - (m.end - m.begin) + (m.raw_end - m.raw_begin);
  }
  return raw;
}

size_t ModelView::CutBefore(std::string_view text, size_t at) const {
  const size_t reach = this->reach();
  if (reach == 0) return at;
  // A value across the cut starts within reach - 1 bytes before it; a cut
  // moved to its start may split one that overlaps it, so look again there.
  for (;;) {
    const size_t lo = at >= reach - 1 ? at - (reach - 1) : 0;
    const size_t hi = std::min(text.size(), at + reach - 1);
    if (hi <= lo) return at;
    size_t moved = at;
    for (const config::SecretValues::Stretch& s : values_->Stretches(text.substr(lo, hi - lo))) {
      // Strict on both sides: a value that starts or ends exactly at the cut is not split. With a
      // 22-byte key at 2, a cut at 7 moves to 2.
      if (lo + s.begin < at && lo + s.end > at) {
        moved = lo + s.begin;
        break;
      }
    }
    // A pass either returns here or moves the cut strictly back, so the loop ends.
    if (moved == at) return at;
    at = moved;
  }
}

size_t ModelView::reach() const { return values_ ? values_->longest() : 0; }

errs::Result<std::unique_ptr<summary::Content>> ModelView::Content(std::unique_ptr<summary::Content> raw, dev_t dev,
                                                                   ino_t ino, const std::string& path) const {
  if (const SecretKind kind = KindOf(dev, ino); kind != SecretKind::kNone) {
    // Checked before the read, so an oversized file is never loaded.
    if (raw->Size() > static_cast<int64_t>(kMaxSecretFileBytes)) return errs::Fail(TooLargeToMask(path));
    auto text = raw->ReadAt(0, raw->Size());
    if (!text) return errs::Fail(text.error());
    // Replaces raw instead of returning, so the text masked by name still gets the value masking
    // below.
    raw = summary::StringContent(MaskSecrets(kind, *text));
  }
  if (!values_) return raw;
  return std::unique_ptr<summary::Content>(std::make_unique<MaskedContent>(std::move(raw), values_));
}

std::optional<std::string> ModelView::WholeRefusal(dev_t dev, ino_t ino, std::string_view bytes) const {
  if (KindOf(dev, ino) != SecretKind::kNone) return "it is one of pelmo's own files that hold its secrets";
  if (Masked(bytes)) return "it holds one of pelmo's secret values (a key or token)";
  return std::nullopt;
}

}  // namespace pelmo::tools::builtin
