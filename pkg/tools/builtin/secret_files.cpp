/*
 * Finds pelmo's secret-bearing files and masks what they hold. Find scans the state directories
 * once and records each file's device, inode and kind; KindOf compares an opened file's identity
 * with that record, and the kind then decides how MaskSecrets and ReadMasked treat the text. Masks
 * goes back to the recorded paths, so it sees the contents of the moment while the list stays as
 * Find made it.
 */
#include "pkg/tools/builtin/secret_files.h"

#include <algorithm>

#include "pkg/config/secrets.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/platform.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/paths.h"

namespace pelmo::tools::builtin {
namespace {

// What a file in a state directory is, by its name: the configuration and
// the backups its writers keep beside it, the token files of `pelmo serve`,
// the history daemon's pid file (which holds its token).
SecretKind KindByName(std::string_view name) {
  // The final dot counts: config.toml.bak.1 is keyed, config.toml.bak is kNone.
  if (name == "config.toml" || name.starts_with("config.toml.bak.")) return SecretKind::kKeyed;
  if (name == "mnemor.pid") return SecretKind::kKeyed;
  if (name.starts_with("serve-") && name.ends_with(".token")) return SecretKind::kWhole;
  return SecretKind::kNone;
}

}  // namespace

SecretFiles SecretFiles::Find(const std::string& project_dir) {
  platform::Env& env = platform::RealEnv();
  SecretFiles out;
  // Links are followed: what the model opens through one is the file it
  // names, and that is what is compared.
  auto add = [&](const std::string& path, SecretKind kind) {
    platform::FileInfo info;
    // A path that is missing or not a regular file is skipped silently, so callers may offer paths
    // that need not exist.
    if (env.Stat(path, info, /*follow_links=*/true) != 0 || info.type != platform::FileInfo::Type::kRegular) return;
    out.files_.push_back(File{path, info.dev, info.ino, kind});
  };
  std::vector<std::string> dirs = {platform::UserConfigDir(), platform::HomeStateDir()};
  if (!project_dir.empty()) dirs.push_back(project_dir);
  // std::unique drops only adjacent equals, hence the sort; a directory named twice would
  // otherwise have its files recorded twice.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) {
    std::vector<platform::DirEntry> entries;
    (void)env.ListDir(dir, entries);
    for (const auto& e : entries) {
      const SecretKind kind = KindByName(e.name);
      if (kind != SecretKind::kNone && !e.is_dir) add(dir + "/" + e.name, kind);
    }
  }
  // Given its kind here because KindByName knows no file called plain "token".
  add(platform::Current().HomeDir() + "/.workloom/token", SecretKind::kWhole);
  return out;
}

SecretKind SecretFiles::KindOf(dev_t dev, ino_t ino) const {
  // Inode numbers are unique only within one device, so both must match.
  for (const File& f : files_) {
    if (f.dev == dev && f.ino == ino) return f.kind;
  }
  return SecretKind::kNone;
}

std::vector<std::string> SecretFiles::Masks() const {
  std::vector<std::string> out;
  for (const File& f : files_) {
    auto read = platform::RealEnv().ReadBounded(f.path, {.max_bytes = kMaxSecretFileBytes});
    // An error and an empty optional both skip this file alone; the masks of the others are still
    // returned.
    if (!read || !read->has_value()) continue;
    const std::string& text = (*read)->data;
    if (f.kind == SecretKind::kKeyed) {
      std::vector<std::string> masks = config::SecretMasks::Of({text}).Masks();
      out.insert(out.end(), masks.begin(), masks.end());
    } else if (f.kind == SecretKind::kWhole && !textutil::TrimSpace(text).empty()) {
      out.push_back(config::MaskWholeSecret(textutil::TrimSpace(text)));
    }
  }
  return out;
}

std::string MaskSecrets(SecretKind kind, std::string_view text) {
  switch (kind) {
    case SecretKind::kNone:
      return std::string(text);
    case SecretKind::kKeyed:
      return config::SecretMasks::Of({text}).Mask(text);
    case SecretKind::kWhole:
      return config::MaskWholeSecret(text);
  }
  return std::string(text);
}

errs::Error TooLargeToMask(const std::string& path) {
  return errs::Errorf("{} holds pelmo's secrets and is too large to be shown masked", path);
}

errs::Result<std::string> ReadMasked(int fd, const std::string& path, SecretKind kind) {
  std::string text;
  // Asks for one byte past the cap so that the check below can tell the sizes apart: 4194304 bytes
  // pass, 4194305 are refused.
  if (const int err = platform::RealEnv().ReadAll(fd, path, text, kMaxSecretFileBytes + 1); err != 0) {
    return errs::Fail(PathErrorText("read", path, err));
  }
  if (text.size() > kMaxSecretFileBytes) return errs::Fail(TooLargeToMask(path));
  return MaskSecrets(kind, text);
}

}  // namespace pelmo::tools::builtin
