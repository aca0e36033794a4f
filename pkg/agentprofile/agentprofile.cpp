#include "pkg/agentprofile/agentprofile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "pelmo_agentprofile_resources.h"
#include "pkg/config/project_models.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/project_files.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace fs = std::filesystem;

namespace pelmo::agentprofile {
namespace {

constexpr const char* kFileFields[] = {"name", "description", "model", "fallback_model", "soul_file"};
constexpr char kEmbeddedDir[] = "embedded/default/";

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// The system's usual form of an OS failure: "<op> <path>: <reason>", the
// reason in lower case ("no such file or directory").
std::string OsErrorText(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path, reason);
}

// Profiles and personas are small; a larger file was not written as one.
constexpr int64_t kMaxProfileFileBytes = 1 << 20;

// A profile's file: a regular file within the cap, opened without waiting
// on a FIFO, inside `inside` when that is given (a project's profiles may
// not reach a file of the user's through a link).
errs::Result<std::string> ReadFile(const std::string& path, const std::string& inside) {
  auto read = platform::RealEnv().ReadBounded(path, {.max_bytes = kMaxProfileFileBytes, .inside = inside});
  if (!read) {
    std::error_code ec;
    if (errs::Is(read.error(), platform::kNotRegularFile) && fs::is_directory(path, ec)) {
      return errs::Fail(OsErrorText("read", path, EISDIR));
    }
    return errs::Fail(read.error());
  }
  if (!*read) return errs::Fail(OsErrorText("open", path, ENOENT));
  return std::move((*read)->data);
}

// Every key the profile format does not know, as dotted names in the order
// the file writes them (a table before its own keys), so the message points
// at the first stray line first.
void UnknownKeys(const toml::table& t, const std::string& prefix, bool top, std::vector<std::string>& out) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [k, node] : t) entries.emplace_back(&k, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position pa = a.first->source().begin, pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [k, node] : entries) {
    std::string key = prefix.empty() ? std::string(k->str()) : prefix + "." + std::string(k->str());
    bool known = top && std::find_if(std::begin(kFileFields), std::end(kFileFields),
                                     [&](const char* f) { return k->str() == f; }) != std::end(kFileFields);
    if (known) continue;
    out.push_back(key);
    if (const toml::table* sub = node->as_table()) UnknownKeys(*sub, key, false, out);
  }
}

struct FileFields {
  std::string name, description, model, fallback_model, soul_file;
};

// Decodes agent.toml text; errors are plain text without the file path.
errs::Result<FileFields> Decode(std::string_view text, std::string_view source, std::vector<std::string>& unknown) {
  toml::table t;
  try {
    t = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return errs::Fail(fmt::format("toml: line {}: {}", e.source().begin.line, e.description()));
  }
  UnknownKeys(t, "", true, unknown);
  FileFields f;
  std::string* slots[] = {&f.name, &f.description, &f.model, &f.fallback_model, &f.soul_file};
  for (size_t i = 0; i < std::size(kFileFields); ++i) {
    const toml::node* n = t.get(kFileFields[i]);
    if (!n) continue;
    const auto* s = n->as_string();
    if (!s) return errs::Fail(fmt::format("toml: {}: expected string", kFileFields[i]));
    *slots[i] = s->get();
  }
  return f;
}

std::string UnknownList(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}

// A persona file name is taken relative to the profile directory and must
// stay inside it by its name: profiles can come with a cloned project, and
// a persona is sent to the model, so "soul_file = /home/me/.ssh/id_ed25519"
// must not work. Where a link there may lead is the read gate's to judge.
std::optional<fs::path> SoulPathInside(const fs::path& dir, const std::string& soul_file) {
  fs::path rel(soul_file);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  const std::string base = platform::AbsolutePath(dir.string());
  const std::string full = platform::AbsolutePath((fs::path(base) / rel).string());
  if (full == base || !platform::PathBeneath(base, full)) return std::nullopt;
  return fs::path(full);
}

// Leaves out of a project's profile the models a project may not name: the
// configured model (and its fallback chain) then stand, as they do for a
// refused key of a project's config.toml.
void HoldToProjectModels(Profile& p, const std::string& path, const std::string& folder,
                         const config::ProjectModels& models) {
  if (models.Trusts(folder)) return;
  std::vector<std::string> refused;
  if (!p.model.empty() && !models.Selection(p.model)) {
    refused.push_back("model");
    p.model.clear();
  }
  if (!p.fallback_model.empty() && !models.Reference(p.fallback_model)) {
    refused.push_back("fallback_model");
    p.fallback_model.clear();
  }
  if (!refused.empty()) p.refused = config::ProjectRefusal(path, refused);
}

// Where a profile directory lies and how its persona is judged.
struct Place {
  // The project folder for a project's profile (the one holding its agents
  // folder), empty for the user's own.
  std::string inside;
  const config::ProjectModels* models = nullptr;
  std::string state_dir;  // the session's project state folder; may be empty
};

// The persona of the profile p from directory dir: read through the gate,
// or told in p.passed_over.
void ReadSoul(Profile& p, const std::string& dir, const std::string& soul_file, const Place& at) {
  auto told = [&](const std::string& file, const std::string& why) {
    p.passed_over = fmt::format("{} is not used as the persona of agent profile {}: {}", file,
                                textutil::Quote(p.id), why);
  };
  auto sp = SoulPathInside(fs::path(dir), soul_file);
  if (!sp) {
    told((fs::path(dir) / soul_file).string(), "soul_file must name a file inside the profile folder");
    return;
  }
  platform::ProjectFileRead r;
  r.path = sp->string();
  r.max_bytes = kMaxProfileFileBytes;
  if (at.inside.empty()) {
    // The user's own state folder: links there are the user's own doing.
    r.from = fs::path(dir).lexically_normal().parent_path().parent_path().string();
    r.boundary = dir;
    r.trusted = true;
    r.users_state = true;
  } else {
    r.from = at.inside;
    const std::string boundary = platform::LinkBoundary(at.inside, at.state_dir);
    r.boundary = boundary.empty() ? at.inside : boundary;
    r.trusted = at.models != nullptr && at.models->Trusts(at.inside);
  }
  auto read = platform::ReadProjectFile(r);
  // A missing persona is no error: the profile simply has none.
  if (!read) {
    told(r.path, read.error().Text());
    return;
  }
  if (*read) p.soul = Trim((*read)->data);
}

errs::Result<Profile> LoadFromDir(const std::string& id, const std::string& dir, const Place& at) {
  const std::string path = (fs::path(dir) / "agent.toml").string();
  auto text = ReadFile(path, at.inside);
  if (!text) return errs::Fail(errs::Error::Wrap("read " + path, text.error()));
  std::vector<std::string> unknown;
  auto f = Decode(*text, path, unknown);
  if (!f) return errs::Fail(errs::Error::Wrap("parse " + path, f.error()));
  if (!unknown.empty()) {
    return errs::Fail(fmt::format(
        "parse {}: unknown key(s) {} — agent profiles only accept name / description / model / fallback_model / "
        "soul_file",
        path, UnknownList(unknown)));
  }
  Profile p;
  p.id = id;
  p.name = f->name.empty() ? id : f->name;
  p.description = f->description;
  p.model = Trim(f->model);
  p.fallback_model = Trim(f->fallback_model);
  p.source_path = dir;
  if (at.models != nullptr && !at.inside.empty()) HoldToProjectModels(p, path, at.inside, *at.models);
  if (std::string soul = Trim(f->soul_file); !soul.empty()) ReadSoul(p, dir, soul, at);
  return p;
}

struct Dirs {
  std::string project;
  std::string user;
};

// Fills both directories; the error says the current directory was needed
// and could not be read (the project directory is then left empty).
errs::Status ResolveDirs(Dirs& d, const std::string& cwd) {
  if (d.user.empty()) d.user = (fs::path(platform::UserConfigDir()) / "agents").string();
  if (d.project.empty()) {
    std::string base = cwd;
    if (base.empty()) {
      std::error_code ec;
      base = fs::current_path(ec).string();
      if (ec) return errs::Fail(errs::Error::Wrap("agentprofile.Load: getwd", errs::Error::Plain(ec.message())));
    }
    d.project = (fs::path(base) / "agents").string();
  }
  return {};
}

// The folder a project's profiles must stay inside (the one holding its
// agents folder); empty for the user's own profiles.
std::string ProjectFolderOf(const Dirs& d, const std::string& base) {
  if (base != d.project) return "";
  return fs::path(d.project).lexically_normal().parent_path().string();
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Profile Stub() {
  Profile p;
  p.id = "default";
  p.name = "Default";
  p.source_path = "<stub>";
  return p;
}

}  // namespace

errs::Result<Profile> Embedded() {
  std::string_view text = res::Resource(std::string(kEmbeddedDir) + "agent.toml");
  if (text.empty()) {
    return errs::Fail(errs::Error::Wrap("embedded default agent.toml missing", errs::Error::Plain("file does not exist")));
  }
  std::vector<std::string> unknown;
  auto f = Decode(text, "embedded default agent.toml", unknown);
  if (!f) return errs::Fail(errs::Error::Wrap("embedded default agent.toml parse", f.error()));
  if (!unknown.empty()) return errs::Fail("embedded default has unknown keys: " + UnknownList(unknown));
  Profile p;
  p.id = "default";
  p.name = f->name.empty() ? "Default" : f->name;
  p.description = f->description;
  p.model = Trim(f->model);
  p.fallback_model = Trim(f->fallback_model);
  p.source_path = "<embedded>";
  if (std::string soul = Trim(f->soul_file); !soul.empty()) {
    p.soul = Trim(res::Resource(std::string(kEmbeddedDir) + soul));
  }
  return p;
}

errs::Result<Profile> Load(const std::string& raw_id, const std::string& project_dir, const std::string& user_dir,
                           const std::string& cwd, const config::ProjectModels* models, const std::string& state_dir) {
  const std::string id = textutil::ToLower(textutil::TrimSpace(raw_id));
  if (id.empty()) return errs::Fail("agentprofile.Load: empty id");
  Dirs d{project_dir, user_dir};
  if (auto st = ResolveDirs(d, cwd); !st) return errs::Fail(st.error());
  const Dirs* dirs = &d;
  // The id names a directory: it must not walk out of the agents directory.
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos || id == "." || id == "..") {
    return errs::Fail(fmt::format("agentprofile.Load: agent {} not found (searched {} and {})", textutil::Quote(id),
                                  textutil::Quote(dirs->project), textutil::Quote(dirs->user)));
  }
  for (const std::string& base : {dirs->project, dirs->user}) {
    fs::path dir = fs::path(base) / id;
    if (IsDir(dir)) return LoadFromDir(id, dir.string(), Place{ProjectFolderOf(*dirs, base), models, state_dir});
  }
  if (id == "default") return Embedded();
  return errs::Fail(fmt::format("agentprofile.Load: agent {} not found (searched {} and {})", textutil::Quote(id),
                                textutil::Quote(dirs->project), textutil::Quote(dirs->user)));
}

std::pair<Profile, bool> LoadOrDefault(const std::string& id, const std::string& project_dir,
                                       const std::string& user_dir, const std::string& cwd, const WarnFunc& warn,
                                       const config::ProjectModels* models, const std::string& state_dir) {
  auto p = Load(id.empty() ? "default" : id, project_dir, user_dir, cwd, models, state_dir);
  if (p) return {*p, false};
  if (warn) warn(fmt::format("agentprofile: {} — falling back to {}", p.error().Text(), textutil::Quote("default")));
  auto d = Embedded();
  return {d ? *d : Stub(), true};
}

std::vector<Profile> List(const std::string& project_dir, const std::string& user_dir, const std::string& cwd,
                          const config::ProjectModels* models, const std::string& state_dir) {
  Dirs dirs{project_dir, user_dir};
  (void)ResolveDirs(dirs, cwd);  // an unreadable current directory just skips the project folder
  std::map<std::string, Profile> found;
  for (const std::string& base : {dirs.project, dirs.user}) {
    if (base.empty()) continue;
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) continue;
    // Names in byte order, so that of two folders whose names differ only in
    // case ("Writer", "writer") the same one wins on every run.
    std::vector<std::string> names;
    // Stepping with an error code: a listing that fails half-way keeps what
    // it read instead of throwing out of a function that never fails.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string id = textutil::ToLower(name);
      if (found.count(id)) continue;
      if (auto p = LoadFromDir(id, (fs::path(base) / name).string(),
                               Place{ProjectFolderOf(dirs, base), models, state_dir})) {
        found.emplace(id, std::move(*p));
      }
    }
  }
  if (!found.count("default")) {
    if (auto d = Embedded()) found.emplace("default", std::move(*d));
  }
  std::vector<Profile> out;
  if (auto it = found.find("default"); it != found.end()) {
    out.push_back(std::move(it->second));
    found.erase(it);
  }
  for (auto& [_, p] : found) out.push_back(std::move(p));  // byte order of ids
  return out;
}

}  // namespace pelmo::agentprofile
