// What a project folder may name of the models a conversation goes to.
//
// A project arrives with a cloned repository, so whatever it names (in its
// .pelmo/config.toml or in an agent profile under its agents folder) is a
// stranger's choice. It may pick among the user's own providers and models,
// never send the user's conversation elsewhere: the providers it may name
// are those of the user's own files and environment, and the public gateway
// only while it is where the user's own conversations go anyway (their
// default provider). One rule for every place a project names a model, so
// that a value refused in config.toml is refused in a profile too.
//
// A plain value, copied with the Config that holds it; safe to read from
// several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmo::config {

struct Config;

class ProjectModels {
 public:
  // Refuses nothing: the rule of a configuration not built by Load (a test's
  // hand-made one), which has no user's files to judge against.
  ProjectModels() = default;

  // alone: the configuration the user's own files and environment make
  // without any project layer, with the built-in gateway and the derived
  // defaults in place (what Load gives for a folder without a project).
  explicit ProjectModels(const Config& alone);

  // A provider name a project may use: one of the user's, or the gateway
  // while it is the user's default provider.
  bool Provider(std::string_view name) const;

  // A model reference ("provider/model", or a model of the provider it is
  // used with): when the text before its first "/" names a configured
  // provider, that provider passes Provider. Blanks around it do not count.
  bool Reference(std::string_view ref) const;

  // Reference, and the model is one the user offers: a provider of theirs
  // serves it (the named one, or any when the reference names none; a
  // provider without a models list serves every model), and their
  // agent.available_models holds it or is empty; their default model always
  // is. For the model a conversation starts with.
  bool Selection(std::string_view ref) const;

  // Whether a project folder lies at or under a folder the user's own
  // files trust ([projects] trusted), whose settings then apply whole.
  // Links are resolved on both sides, so ".." or a link cannot climb into
  // a trusted folder.
  bool Trusts(std::string_view folder) const;

 private:
  // The model part of ref when its provider part names a configured
  // provider (empty provider part otherwise), after trimming.
  struct Split {
    std::string provider;
    std::string model;
  };
  Split SplitRef(std::string_view ref) const;

  struct Own {
    std::string name;
    std::vector<std::string> models;  // empty: serves any
  };
  const Own* OwnNamed(std::string_view name) const;

  bool judged_ = false;
  std::vector<Own> own_;                // providers a project may name
  std::vector<std::string> known_;      // every provider the configuration has
  std::vector<std::string> available_;  // the user's agent.available_models
  std::string default_model_;           // the user's agent.default_model
  std::vector<std::string> trusted_;    // resolved [projects] trusted
};

// The one warning for what a project folder's file set and may not: the
// file and the keys, never their values (one may be a secret).
std::string ProjectRefusal(std::string_view file, const std::vector<std::string>& keys);

}  // namespace pelmo::config
