// The one place where a file's bytes become what a model sees. Every tool
// that reads a file for a model, or matches on its bytes (read_file, grep,
// edit_file, summarize_file, describe_image, image_edit), takes this view
// before it pages, matches, summarizes or sends:
//   - pelmo's own secret files (secret_files.h) are shown with their secrets
//     masked, told by what the file is once opened;
//   - pelmo's own secret values (config::SecretValues: its keys and tokens)
//     are masked wherever they stand in any file (/proc/self/environ, a
//     ~/.bashrc that exports a key).
// So no answer depends on a secret's bytes: not a line shown, not a match
// or its absence (a pattern guessing a key a character at a time), not a
// summary model's request, not a picture sent to a vision model.
//
// A plain value made for one call; safe to share between that call's
// threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/tools/builtin/secret_files.h"

namespace pelmo::config {
class SecretValues;
}  // namespace pelmo::config
namespace pelmo::summary {
class Content;
}  // namespace pelmo::summary
namespace pelmo::tools {
struct ExecEnv;
}  // namespace pelmo::tools

namespace pelmo::tools::builtin {

// A text as a model is shown it (ModelView::Masked), with where each mask
// stands: a place a model names in what it was shown (an edit's match) maps
// back to the same bytes of the text itself, unless it touches a mask,
// whose bytes the model never saw. A text that holds no secret value is
// shown as it is, not copied: it must outlive this.
class ShownText {
 public:
  struct Mask {
    size_t begin = 0, end = 0;          // in text()
    size_t raw_begin = 0, raw_end = 0;  // in the text itself
    std::string shown;                  // what stands in text() ("****abcd")
  };

  ShownText() = default;
  // raw shown as it is: it holds no secret value.
  explicit ShownText(std::string_view raw) : raw_(raw) {}
  ShownText(std::string text, std::vector<Mask> masks) : masked_(std::move(text)), masks_(std::move(masks)) {}

  std::string_view text() const { return masked_ ? std::string_view(*masked_) : raw_; }
  bool masked() const { return !masks_.empty(); }

  // The mask that [begin, end) of text() touches: overlaps, or, for an
  // empty range, falls strictly inside; nullptr when none does.
  const Mask* Touched(size_t begin, size_t end) const;
  // Where offset `at` of text() stands in the text itself. REQUIRES: `at`
  // is not strictly inside a mask (Touched(at, at) is nullptr).
  size_t RawOffset(size_t at) const;

 private:
  std::string_view raw_;                // the text, when nothing is masked
  std::optional<std::string> masked_;  // the text shown, when something is
  std::vector<Mask> masks_;             // in order
};

class ModelView {
 public:
  // For a call: its session's secret files (of its project) and secret
  // values (none looked for when env has no table).
  explicit ModelView(const ExecEnv& env);
  ModelView(SecretFiles files, std::shared_ptr<const config::SecretValues> values);

  // What the file with this identity is among pelmo's secret files.
  SecretKind KindOf(dev_t dev, ino_t ino) const { return files_.KindOf(dev, ino); }

  // The whole text of pelmo's secret file open at fd (kind from KindOf),
  // masked by name as config_read masks it; refused past
  // kMaxSecretFileBytes. What a caller shows of it still goes through
  // Masked, as any file's bytes do.
  errs::Result<std::string> ReadSecretFile(int fd, const std::string& path, SecretKind kind) const;

  // Bytes of a file (whole lines, or all of it) as a model sees them:
  // every secret value in them masked as config_read shows a key; nullopt
  // when they hold none. A value is found only whole: a caller that shows
  // part of a line cuts it with CutBefore.
  std::optional<std::string> Masked(std::string_view bytes) const;

  // The same view of bytes with where its masks stand, for a caller that
  // finds places in it and acts on the bytes (edit_file).
  ShownText Shown(std::string_view bytes) const;

  // Where to cut text at or before `at` so that no secret value is split:
  // `at`, or the start of a value that runs across it (text must hold the
  // reach() bytes after `at` that the file has).
  size_t CutBefore(std::string_view text, size_t at) const;

  // The most bytes a secret value spans (0: none are looked for).
  size_t reach() const;

  // The content of the file opened as raw (dev and ino its identity) as a
  // summary model is shown it: one of pelmo's secret files read whole and
  // masked by name (refused past kMaxSecretFileBytes), and every secret
  // value masked length for length (a mask padded with "*"), so that any
  // byte range of it, wherever it is cut, shows no part of one.
  errs::Result<std::unique_ptr<summary::Content>> Content(std::unique_ptr<summary::Content> raw, dev_t dev,
                                                          ino_t ino, const std::string& path) const;

  // Why the bytes of the file with this identity may not go to a model
  // whole (a picture cannot be shown masked): the file is one of pelmo's
  // secret files, or the bytes hold one of its secret values. nullopt: they
  // may go as they are.
  std::optional<std::string> WholeRefusal(dev_t dev, ino_t ino, std::string_view bytes) const;

 private:
  SecretFiles files_;
  std::shared_ptr<const config::SecretValues> values_;
};

}  // namespace pelmo::tools::builtin
