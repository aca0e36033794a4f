// Building the process's configuration: built-in defaults, then the user's
// config.toml, then the project's config.toml, then QUILLO_* environment
// variables, then the built-in free gateway provider, then derived defaults
// and validation. A later layer changes a value only when it sets one; which
// values count as set, and how lists and tables combine, is fixed per key.
//
// Every error is an errs::Error record of kind config:
//   "config.Load"     / "getwd"       the current directory cannot be read;
//   "config.merge"    / <file path>   a file cannot be read or decoded (a TOML
//                                     syntax error, or a key of the wrong type);
//   "config.Validate" / <message>     a provider without or with an unknown type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"

namespace pelmo::config {

// Loads the configuration for working directory cwd (empty: the current
// directory). With a non-empty explicit_path only that file is read (a
// missing file is an error) and no free gateway is added; otherwise the user
// and project files are read when present, unless skipped. On error no
// configuration is returned. The secret values of what it returns
// (SecretValuesOf) and QUILLO_API_KEY are added to ProcessSecretValues().
//
// Reads the environment; not safe to run concurrently with setenv.
errs::Result<Config> Load(const std::string& cwd, const std::string& explicit_path = "",
                          bool skip_user = false, bool skip_project = false);
// The same, reading the files through `files`.
errs::Result<Config> Load(platform::Env& files, const std::string& cwd, const std::string& explicit_path = "",
                          bool skip_user = false, bool skip_project = false);

// Under the user state folder: the state folders of projects whose own
// .pelmo is another account's ("elsewhere/<the project's path as one name>").
inline constexpr std::string_view kElsewhereDir = "elsewhere";

// The project state folder for start (platform::FindProjectConfigDir) under
// the user's rules: a .pelmo that is a link only in a folder of `trusted`
// (the user's [projects] trusted), and a start whose own .pelmo is passed
// over keeps its state under kElsewhereDir in the user state folder. The
// folder found is anchored in platform::Env for the rest of the process.
platform::ProjectDirSearch FindProjectDir(const std::string& start, const std::vector<std::string>& trusted);
// FindProjectDir(start, no trusted folders).dir, for callers with no
// configuration and no one to tell what was passed over.
std::string ProjectStateDir(const std::string& start);

// Decodes TOML text as one layer and merges it into cfg by the same rules as
// a configuration file; source names the text in errors ("config.merge" /
// source). Nothing else of Load runs (no environment, no gateway, no
// validation). For checking a configuration text before it is written, and
// for measuring the decode-and-merge step on its own.
errs::Status MergeTOML(Config& cfg, std::string_view text, std::string_view source);

// Puts the derived defaults in place (mode, loop and time limits, backup
// retention, and the free gateway's fallback chain when fallback_models is
// unset and the gateway is the only provider) and checks each provider's
// type. Load calls it last.
errs::Status Validate(Config& cfg);

}  // namespace pelmo::config
