// Secrets in configuration text shown to a model. The configuration tools
// show the model whole config.toml files and take whole files back; an API
// key must neither reach the model in the clear nor be lost when the model
// writes back what it was shown. So keys are shown masked ("****" and their
// last four characters) and a mask that comes back is turned into the key it
// stands for before anything is written or used.
//
// The text is looked at as TOML strings, not parsed into a tree: a file with
// a syntax error is shown too, and the layout of the file is kept byte for
// byte outside the masked strings. A JSON member ("token": "...") names its
// value's key the same way, so pelmo's JSON state files mask alike.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::config {

// Key names whose string values are secrets: "api_key" and any name with
// "key", "token", "secret", "pass", "pwd", "auth", "credential" or "cookie"
// in it (any case), so an MCP server's env = { BRAVE_API_KEY = "..." } or
// { SERVICE_PASS = "..." } and an Authorization header count as well.
//
// Besides the values of such keys, one-line or multi-line, a secret is the
// array element after a flag with such a name (args = ["--api-key", "..."])
// and the value part of an element "--api-key=..." (its flag stays shown).
bool IsSecretKeyName(std::string_view key);

// One place of a configuration text where a secret stands as a string, or
// a mask of it.
struct SecretAt {
  size_t begin = 0;      // the offset of the string's opening quote
  std::string secret;    // the secret
  std::string mask;      // its mask
  std::string prefix;    // the flag kept before it in an element ("--token="), or empty
  std::string key;       // the key the string is assigned to on its line; empty when none
  bool comment = false;  // the string stands in a comment
};

// The masks of the secrets found in a set of configuration texts. A plain
// value; copies are independent.
class SecretMasks {
 public:
  // The non-empty string values of secret-named keys in texts, in order of
  // first appearance. A secret of eight characters or more is masked as
  // "****" and its last four characters, a shorter one as "****" alone; two
  // secrets that would share a mask get "#2", "#3", ... appended, so every
  // mask names exactly one secret of these texts.
  static SecretMasks Of(const std::vector<std::string_view>& texts);

  // text with every secret of this table replaced by its mask: the strings
  // where secrets stand and equal string values under any key (as a quoted
  // one-line TOML string; a "--flag=" element keeps its flag), and any other
  // occurrence of a secret of eight characters or more (a comment).
  std::string Mask(std::string_view text) const;

  // text with every string value that is a mask of this table (alone, or
  // after a secret-named "--flag=") replaced by the quoted secret it stands
  // for; the rest unchanged. A string value that
  // looks like a mask ("****...") but is none of this table's is an error:
  // writing it would put the mask where a key was meant to be.
  errs::Result<std::string> Unmask(std::string_view text) const;

  // Unmask, with each mask first put to allow (where it stands, and the
  // secret it stands for): the first refusal is the result. For a writer
  // that restores a key only where it was stored.
  errs::Result<std::string> Unmask(std::string_view text,
                                   const std::function<errs::Status(const SecretAt&)>& allow) const;

  // Every string of text (one-line) that is a secret of this table, or
  // holds one after a secret-named flag: where the keys of a file it was
  // made from are stored.
  std::vector<SecretAt> Where(std::string_view text) const;

  // The secret that mask stands for; nullopt when it is none of this table's.
  std::optional<std::string> SecretOf(std::string_view mask) const;

  // The mask of each secret of this table, in its order.
  std::vector<std::string> Masks() const;

  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // secret, mask
};

// True when value has the form of a mask.
bool LooksMasked(std::string_view value);

// The text of a file that is one secret as a whole (a token file), shown
// with that secret (the text without surrounding white space) masked as
// SecretMasks masks a key; the white space around it kept.
std::string MaskWholeSecret(std::string_view text);

}  // namespace pelmo::config
