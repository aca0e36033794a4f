// Agent profiles: a persona (a markdown "soul" file) and optionally a
// preferred and a fallback model, read from <agents dir>/<id>/agent.toml.
//
// Profiles are looked up in the project agents directory (`agents` in the
// working directory), then the user agents directory (`agents` in the user
// state directory), then the compiled-in default "default". A project's
// profile came with a cloned repository: given the configuration's
// ProjectModels, the models it names are held to them like a project's
// config.toml (unless the user trusts the folder), and what is refused is
// left out and told in Profile::refused. Every function here reads files
// only and is safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::config {
class ProjectModels;
}

namespace pelmo::agentprofile {

struct Profile {
  std::string id;              // lower-cased directory name; "default" for the compiled-in one
  std::string name;            // display name; the id when the file gives none
  std::string description;
  std::string model;           // preferred model reference, trimmed; empty: the configured default
  std::string fallback_model;  // trimmed; empty: none
  std::string soul;            // persona text, trimmed; empty without a readable persona file
  std::string source_path;     // the directory; "<embedded>" or "<stub>"
  // What of a project's agent.toml was left out (a model it may not name),
  // as the one warning to show; empty when everything was taken.
  std::string refused;
  // The persona file, when one was named and not taken (not the user's
  // own, a link out of the project, outside the profile folder...), as the
  // one warning to show: "<file> is not used as the persona of agent
  // profile \"<id>\": <reason>". Empty otherwise.
  std::string passed_over;

  bool operator==(const Profile&) const = default;
};

// Directory arguments: an empty project_dir means `agents` under the working
// directory, an empty user_dir `agents` under the user state directory; an
// empty cwd means the process's current directory. models (may be null: no
// rule) holds a project's profiles to what a project may name, and tells
// the folders the user trusts. state_dir is the session's project state
// folder (empty: none known).
//
// A persona file is read through platform::ReadProjectFile: its name stays
// inside the profile folder, and the file and each folder on the way must
// be the user's own. A project profile's persona may be a link anywhere
// inside the project (platform::LinkBoundary of the folder holding its
// agents folder, else that folder), and out of it only where the user
// trusts the project; a profile of the user's own may link to any file of
// theirs (a dotfiles folder).

// The profile of that id (trimmed, lower-cased). A profile directory that
// exists but does not load is an error; the next place is not tried.
errs::Result<Profile> Load(const std::string& id, const std::string& project_dir = "",
                           const std::string& user_dir = "", const std::string& cwd = "",
                           const config::ProjectModels* models = nullptr, const std::string& state_dir = "");

using WarnFunc = std::function<void(const std::string&)>;

// Load, falling back to the compiled-in default (never to a `default`
// directory) when that fails; the flag says a fallback was returned and warn
// (may be empty) gets "agentprofile: <error> — falling back to \"default\"".
// An empty id means "default". Never fails.
std::pair<Profile, bool> LoadOrDefault(const std::string& id, const std::string& project_dir = "",
                                       const std::string& user_dir = "", const std::string& cwd = "",
                                       const WarnFunc& warn = {}, const config::ProjectModels* models = nullptr,
                                       const std::string& state_dir = "");

// Every profile that loads, the one of id "default" first, then by id. A
// project profile hides a user profile of the same id only when it loads.
std::vector<Profile> List(const std::string& project_dir = "", const std::string& user_dir = "",
                          const std::string& cwd = "", const config::ProjectModels* models = nullptr,
                          const std::string& state_dir = "");

// The compiled-in default profile.
errs::Result<Profile> Embedded();

}  // namespace pelmo::agentprofile
