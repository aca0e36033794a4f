#include "pkg/platform/dirs.h"

// The project state folder's search, and the names made from paths: apart
// from dirs.cpp, which every program links for the user's folders, so that
// a program that never searches (tessmux) carries neither the state-folder
// walk nor the hash.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/platform/dirs_lexical.h"
#include "pkg/platform/env.h"
#include "pkg/platform/state_dir.h"

namespace pelmo::platform {
namespace fs = std::filesystem;
using detail::Clean;
using detail::Join;

namespace {

fs::path Absolute(const fs::path& p) { return AbsolutePath(p.string()); }

// Whether path names the user's own state folder's entry itself: by its
// name, or reached through a linked folder above it (with a linked home a
// working folder's path is its real one). A link there is the user's own
// doing (a dotfiles folder), and the folder is not anchored (its
// config.toml may be a link into those dotfiles). A project's ".pelmo"
// that is a link leading to the user's folder is another entry, and the
// project's doing: it is judged as any link is.
bool IsUsersOwnEntry(const fs::path& path) {
  const std::string p = Absolute(path).string();
  FileInfo entry;
  const bool exists = RealEnv().Stat(p, entry, /*follow_links=*/false) == 0;
  for (const std::string& mine : {UserConfigDir(), HomeStateDir()}) {
    if (p == AbsolutePath(mine)) return true;
    FileInfo info;
    if (exists && RealEnv().Stat(mine, info, /*follow_links=*/false) == 0 && info.dev == entry.dev &&
        info.ino == entry.ino) {
      return true;
    }
  }
  return false;
}

bool Trusted(const fs::path& folder, const std::vector<std::string>& trusted) {
  for (const auto& t : trusted) {
    if (RealEnv().CheckInside(folder.string(), t)) return true;
  }
  return false;
}

}  // namespace

ProjectDirSearch FindProjectConfigDir(const std::string& start, const ProjectDirRules& rules) {
  ProjectDirSearch found;
  fs::path dir = Clean(start);
  auto passed = [&](const fs::path& candidate, const std::string& why) {
    found.passed_over.push_back(fmt::format("{} is not used as project state: {}", candidate.string(), why));
  };
  for (;;) {
    fs::path candidate = Join(dir, ".pelmo");
    FileInfo info;
    if (RealEnv().Stat(candidate.string(), info, /*follow_links=*/false) == 0) {
      const bool link = info.type == FileInfo::Type::kSymlink;
      FileInfo target;
      const bool folder = info.type == FileInfo::Type::kDirectory ||
                          (link && RealEnv().Stat(candidate.string(), target) == 0 &&
                           target.type == FileInfo::Type::kDirectory);
      if (folder) {
        const bool own_state = IsUsersOwnEntry(candidate);
        // As a version-control tool refuses a repository someone else owns: a
        // folder another account made, or can write into, above the working
        // directory (a shared /tmp) must not choose what runs or where the
        // user's logs and memories go. A link (a checkout can hold one) would
        // carry them wherever it leads: taken only where the user trusts the
        // folder it lies in.
        // A plain folder is judged by StateDir::Open on its descriptor.
        if (const errs::Status own = link ? CheckOwnedByUs(info) : errs::Status{}; !own) {
          passed(candidate, own.error().Text());
        } else if (link && !own_state && !Trusted(Absolute(dir), rules.trusted)) {
          passed(candidate,
                 "it is a symbolic link, taken only in a folder under [projects] trusted in your own config.toml");
        } else if (auto opened = StateDir::Open(candidate.string(), /*allow_link=*/link); !opened) {
          // "<path>: <why>": the sentence names the folder once.
          const std::string text = opened.error().Text();
          const size_t colon = text.find(": ");
          passed(candidate, colon == std::string::npos ? text : text.substr(colon + 2));
        } else {
          found.dir = candidate.string();
          if (!own_state) AnchorStateDir(found.dir, link, std::move(*opened));
          return found;
        }
      }
    }
    // A relative path runs out of elements as "", which stands for ".";
    // "/" and "." are their own parents.
    fs::path parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == dir) break;
    dir = parent;
  }
  found.dir = Join(Clean(start), ".pelmo").string();
  // start/.pelmo was passed over above (a file there is no folder to pass
  // over: it stays the answer, and nothing can be made there).
  FileInfo info;
  const bool passed_here = RealEnv().Stat(found.dir, info, /*follow_links=*/false) == 0 &&
                           (info.type == FileInfo::Type::kDirectory || info.type == FileInfo::Type::kSymlink);
  if (passed_here && !rules.fallback_parent.empty()) {
    const std::string whole = Absolute(Clean(start)).string();
    found.dir = (fs::path(rules.fallback_parent) / PathFileName(UniqueFileName(whole), whole)).string();
  }
  if (!IsUsersOwnEntry(found.dir)) AnchorStateDir(found.dir, /*allow_link=*/false);
  return found;
}

std::string PathFileName(std::string_view name, std::string_view path) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over a buffer in memory fails only with a broken libcrypto; the
  // name is then left long, and fails where it is used, saying so.
  if (EVP_Digest(path.data(), path.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::string(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (unsigned int i = 0; i < len; ++i) {
    hash += kHex[digest[i] >> 4];
    hash += kHex[digest[i] & 15];
  }
  size_t keep = kMaxNameBytes - 1 - hash.size();
  // Back over continuation bytes to the start of the character the cut splits.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  std::string out(name.substr(0, keep));
  out += '~';
  out += hash;
  return out;
}

}  // namespace pelmo::platform
