// pelmo's own files that hold secrets (the user's configuration and its
// backups, the project's configuration, token files, the history daemon's
// pid file), shown masked by every tool that gives the model file text.
//
// A read-only tool runs in plan mode and, under ACP, without asking; were it
// to show ~/.pelmo/config.toml in the clear, a planted instruction could have
// the model send the key anywhere. The files are told by what they are once
// opened (device and inode), never by how the model spelled the path: a
// "../.pelmo/config.toml", a link or a hard link to one is masked too. The
// user's other files are shown as they are.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::tools::builtin {

enum class SecretKind {
  kNone,
  kKeyed,  // TOML or JSON: the values of secret-named keys are masked
  kWhole,  // the whole text is one secret (a token file)
};

// The secret files as they are on disk when Find runs. A plain value, safe
// to share between threads once made.
class SecretFiles {
 public:
  // Looks in the user state directory, ~/.pelmo, the project state
  // directory (when given) and ~/.workloom. What does not exist is left out.
  static SecretFiles Find(const std::string& project_dir);

  // What the file with this identity is; kNone for any other file.
  SecretKind KindOf(dev_t dev, ino_t ino) const;
  bool empty() const { return files_.empty(); }

  // The masks the model is shown in place of these files' secrets (as
  // MaskSecrets shows them), read from the files now; a file that cannot be
  // read, or is over kMaxSecretFileBytes, gives none.
  std::vector<std::string> Masks() const;

 private:
  struct File {
    std::string path;
    dev_t dev;
    ino_t ino;
    SecretKind kind;
  };
  std::vector<File> files_;
};

// text with its secrets masked the way config_read masks them.
std::string MaskSecrets(SecretKind kind, std::string_view text);

// Secret files are small; one larger than this is not shown at all.
inline constexpr size_t kMaxSecretFileBytes = 4 << 20;

// Why a secret file at path is not shown: it is over kMaxSecretFileBytes.
errs::Error TooLargeToMask(const std::string& path);

// The whole text of the secret file open at fd, masked as kind says; refused
// past kMaxSecretFileBytes.
errs::Result<std::string> ReadMasked(int fd, const std::string& path, SecretKind kind);

}  // namespace pelmo::tools::builtin
