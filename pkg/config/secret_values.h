// The secret values pelmo itself holds: the keys and tokens of its
// configuration (the user's and the project's layers), the keys it reads
// from its environment, and the tokens of the servers it runs or talks to
// (serve, the dashboard, workloom, the history daemon). A tool can show the
// model any text at all (a /proc/self/environ, a pid file through the
// shell, a server's reply that echoes a header), so every tool result is
// masked by value, wherever the value stands, before the model, a session
// file or the history sees it. The by-name mask of pelmo's own files
// (config_read, the file tools) stays: it also masks what is in those files
// and not in this table.
//
// The table is fed where each secret is loaded or made; the agent's tool
// executor masks with it (agent::Options::secret_values).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::config {

struct Config;

// Values shorter than this many bytes are not looked for. A short value
// stands in ordinary text too ("admin", "secret1"), and masking every such
// word would garble what the model reads; a key or token pelmo makes or is
// given is far longer (hex tokens of 64 characters, vendor keys of 20 and
// more). Eight is also where a mask starts to show the value's last four
// characters, so no mask here shows half of its value.
inline constexpr size_t kMinSecretValueBytes = 8;

// Every non-empty secret value of cfg: each provider's api_key, the keys of
// [embedding], [image_gen] and [tts], leader.workloom_token, serve.token,
// the keys an environment variable replaced (replaced_keys), and the values
// of secret-named keys (config::IsSecretKeyName) in the env and headers of
// [[mcp_servers]] and the env of [[acp_servers]] (the credential of a
// "<scheme> <credential>" value, as in an Authorization header, also on its
// own), and in the args of both the value of a secret-named flag
// ("--api-key", "sk-..." or "--api-key=sk-..."). Duplicates may appear; no
// length limit is applied.
std::vector<std::string> SecretValuesOf(const Config& cfg);

// A table of secret values and what replaces them. Safe for concurrent use:
// values may be added while other threads mask.
class SecretValues {
 public:
  SecretValues();
  ~SecretValues();
  SecretValues(const SecretValues&) = delete;
  SecretValues& operator=(const SecretValues&) = delete;

  // Adds values to look for, each without its surrounding white space.
  // Values shorter than kMinSecretValueBytes (after trimming) and values
  // already known are left out.
  void Add(std::string_view value);
  void Add(const std::vector<std::string>& values);

  // text with every occurrence of a known value replaced by its mask, the
  // form config_read shows a key in ("****" and the value's last four
  // characters); nullopt when text holds none. At each place the longest
  // value is taken; values that overlap are masked as one stretch, shown by
  // its last four characters. The cost grows with the text's length, not
  // with the number of values.
  std::optional<std::string> Masked(std::string_view text) const;
  // Masked, or text unchanged.
  std::string Mask(std::string_view text) const;

  // The mask of each value, the form Masked puts in its place.
  std::vector<std::string> Masks() const;
  // Masks text in place as Masked does, each mask padded in front with "*"
  // to the length of what it replaces ("************abcd"): the text keeps
  // its length, so a reader that places what it shows by byte offsets (a
  // summary's byte ranges of a file) still places it right. False when
  // text holds no value.
  bool MaskKeepingLength(std::string& text) const;

  // Where Masked puts its masks: the stretches [begin, end) of text it
  // replaces, in order, each with the mask it puts there. One look at the
  // table, so text rebuilt from them is what Masked gave at that moment.
  struct Stretch {
    size_t begin = 0;
    size_t end = 0;
    std::string mask;
  };
  std::vector<Stretch> Stretches(std::string_view text) const;

  // The length of the longest value (0 without values): a value that holds
  // byte i of a text lies within that many bytes of i on either side.
  size_t longest() const;

  // How many values are looked for.
  size_t size() const;

 private:
  struct Table;
  std::shared_ptr<const Table> Snapshot() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Table> table_;  // replaced whole on Add, never changed
};

// The process's table: configuration loading, the environment's key, and
// the token holders add to it; every session's agent masks with it. Never
// destroyed, so threads still running at exit may use it.
const std::shared_ptr<SecretValues>& ProcessSecretValues();

}  // namespace pelmo::config
