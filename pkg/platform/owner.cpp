#include "pkg/platform/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/fd.h"
#include "pkg/platform/state_dir.h"

namespace pelmo::platform {
namespace {

std::mutex g_files_mu;
std::string g_passwd = "/etc/passwd";
std::string g_group = "/etc/group";

// Account files of a large site still fit; a larger one is not read (and
// no group is then private).
constexpr int64_t kMaxAccountFileBytes = 64 << 20;

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The colon-separated fields of each line of an account file ("+" and "-"
// lines of the old NIS syntax are kept: they never match a number).
std::vector<std::vector<std::string_view>> Lines(const std::string& text) {
  std::vector<std::vector<std::string_view>> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    for (;;) {
      const size_t colon = line.find(':');
      fields.push_back(line.substr(0, colon));
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    out.push_back(std::move(fields));
  }
  return out;
}

std::optional<std::string> ReadAccountFile(const std::string& path) {
  ReadLimits limits;
  limits.max_bytes = kMaxAccountFileBytes;
  auto read = RealEnv().ReadBounded(path, limits);
  if (!read || !*read) return std::nullopt;
  return std::move((*read)->data);
}

}  // namespace

void SetAccountFilesForTesting(const std::string& passwd, const std::string& group) {
  std::lock_guard lock(g_files_mu);
  g_passwd = passwd.empty() ? "/etc/passwd" : passwd;
  g_group = group.empty() ? "/etc/group" : group;
}

bool IsPrivateGroup(gid_t gid, uid_t uid) {
  std::string passwd_path, group_path;
  {
    std::lock_guard lock(g_files_mu);
    passwd_path = g_passwd;
    group_path = g_group;
  }
  const auto passwd = ReadAccountFile(passwd_path);
  const auto group = ReadAccountFile(group_path);
  if (!passwd || !group) return false;
  // name:password:uid:gid:...
  std::string_view owner_name;
  bool primary = false;
  for (const auto& f : Lines(*passwd)) {
    if (f.size() < 4) continue;
    const auto u = Number(f[2]);
    const auto g = Number(f[3]);
    if (!u || !g) continue;
    if (*u == uid) {
      // One account may have several lines (an alias with the same uid):
      // each must agree.
      if (*g != gid) return false;
      owner_name = f[0];
      primary = true;
    } else if (*g == gid) {
      return false;  // another account's primary group too
    }
  }
  if (!primary) return false;
  // name:password:gid:member,member,...
  bool listed = false;
  for (const auto& f : Lines(*group)) {
    if (f.size() < 3 || Number(f[2]) != std::optional<uint64_t>(gid)) continue;
    listed = true;
    std::string_view members = f.size() > 3 ? f[3] : std::string_view();
    while (!members.empty()) {
      const size_t comma = members.find(',');
      const std::string_view m = members.substr(0, comma);
      if (!m.empty() && m != owner_name) return false;
      members = comma == std::string_view::npos ? std::string_view() : members.substr(comma + 1);
    }
  }
  return listed;
}

namespace {

// Whether an account other than the entry's owner may write it: by its
// mode for others, or for a group that is not the owner's private group.
errs::Status OnlyItsOwnerWrites(const FileInfo& info) {
  if ((info.mode & S_IWOTH) != 0) {
    return errs::Fail(fmt::format("writable by group or others (mode {:04o})", info.mode));
  }
  if ((info.mode & S_IWGRP) != 0 && !IsPrivateGroup(info.gid, info.uid)) {
    return errs::Fail(fmt::format(
        "writable by group or others (mode {:04o}; its group gid {} is not {} private group)", info.mode, info.gid,
        info.uid == ::geteuid() ? "this user's" : "its owner's"));
  }
  return {};
}

}  // namespace

errs::Status CheckOwnedByUs(const FileInfo& info) {
  const uid_t us = ::geteuid();
  if (info.uid != us) {
    return errs::Fail(fmt::format("{}owned by uid {}, not by this user (uid {})",
                                  info.type == FileInfo::Type::kSymlink ? "a link " : "", info.uid, us));
  }
  // Whoever made a link chose where it leads; its own mode bits mean nothing.
  if (info.type == FileInfo::Type::kSymlink) return {};
  return OnlyItsOwnerWrites(info);
}

errs::Status CheckFolderHoldsOurs(const FileInfo& folder) {
  const uid_t us = ::geteuid();
  // Root may do anything whatever a folder says; any other owner may take
  // our entry away and put its own (or a link) in its place.
  if (folder.uid != us && folder.uid != 0) {
    return errs::Fail(fmt::format("owned by uid {}, not by this user (uid {}) or root", folder.uid, us));
  }
  // Sticky: whoever else may write there, the kernel lets none of them
  // rename or remove our entry, nor follows a link of theirs (links.h).
  if ((folder.mode & S_ISVTX) != 0) return {};
  if (auto only = OnlyItsOwnerWrites(folder); !only) {
    return errs::Fail(only.error().Text() + ", and not sticky");
  }
  return {};
}

errs::Status CheckOwnedByUs(const std::string& path) {
  Env& env = RealEnv();
  FileInfo info;
  if (const int err = env.Stat(path, info, /*follow_links=*/false); err != 0) {
    if (err == ENOENT) return {};
    return errs::Fail(ErrnoText(err));
  }
  if (info.type == FileInfo::Type::kSymlink) {
    if (auto own = CheckOwnedByUs(info); !own) return own;
    if (BeneathStateDir(path)) return errs::Fail(std::string("a symbolic link inside a state folder"));
    if (const int err = env.Stat(path, info, /*follow_links=*/true); err != 0) {
      if (err == ENOENT) return {};
      return errs::Fail(ErrnoText(err));
    }
  }
  return CheckOwnedByUs(info);
}

}  // namespace pelmo::platform
