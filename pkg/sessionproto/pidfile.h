// The pid file through which pelmo finds the history daemon: which process
// serves, on which loopback port, since when, over which directory, and the
// secret a client must present to talk to it. The daemon writes it; every
// pelmo process of the user reads it. Both use this one definition.
//
// JSON form, keys in this order, two-space indentation, no trailing line
// break: {"pid", "port", "started_at", "base_dir", "token", "pid_ns"}.
// Readers ignore unknown keys, treat a missing or null key as empty and
// refuse a value of the wrong type (the file is then not a pid file of
// ours). "pid_ns" is left out when empty, as older daemons wrote the file.
//
// The token is what keeps other local accounts out: the loopback port is
// open to every user of the machine, the file (0600 in a 0700 directory) only
// to the daemon's owner. It is made, presented and compared with
// pkg/httpkit/token.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::sessionproto {

// The request header that carries the token on the websocket handshake:
// "Authorization: Bearer <token>". A header, never the URL, so the secret
// does not end up in logs of requests.
inline constexpr char kAuthHeader[] = "Authorization";
inline constexpr char kAuthScheme[] = "Bearer ";

struct PIDFile {
  int64_t pid = 0;
  int64_t port = 0;
  std::string started_at;  // UTC, RFC 3339 to whole seconds, "Z"
  std::string base_dir;
  std::string token;  // lower-case hex
  // The PID namespace pid was taken in (platform::PidNamespace); empty when
  // not known. Seen from another namespace (a sandboxed terminal), pid names
  // no process, or another one.
  std::string pid_ns;
};

// Whether rec's pid names the daemon's process from where this process
// runs: the file says in which PID namespace it was written, and that is
// ours. A file that does not say (an older daemon's), or a process that
// cannot tell its own namespace, is taken to mean this one.
bool PidSeenHere(const PIDFile& rec);

std::string EncodePIDFile(const PIDFile& rec);
// Errors: "pid file is not a JSON object", "pid file field \"port\": want an
// integer" (and the like), or the JSON decoder's message.
errs::Result<PIDFile> DecodePIDFile(std::string_view text);
// Reads and decodes the file at path. A symbolic link there, or a file that is
// not the user's own (another account's, or one others may rewrite), is
// refused: nothing the user's daemon wrote. Errors: "read <path>: <reason>",
// "read <path>: pid file too large", "decode <path>: <DecodePIDFile's error>".
errs::Result<PIDFile> ReadPIDFile(const std::string& path);

}  // namespace pelmo::sessionproto
