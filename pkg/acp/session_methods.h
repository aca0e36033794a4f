// The ACP methods that act on sessions as a whole or change their settings:
// session/load, session/list, session/cancel, session/set_mode,
// session/set_model, session/set_config_option; the start-up updates every
// new or loaded session gets (available commands, configuration options, the
// start-up summary); and slash commands typed as a prompt.
//
// Faults these handlers keep away from the client, whatever a request holds:
// a failed load or an unknown session id answers that one request with a
// JSON-RPC error and never ends the connection or another session; a session
// id only ever names a file inside the sessions folder (the store encodes
// it); loading a live session closes the live record first, so no turn of it
// can later overwrite the file; a mode change keeps the conversation, and
// /new and /clear keep the earlier conversation under a new saved id before
// starting afresh; a slash command's answer reaches the client only after the
// action it announces has been carried out.
#pragma once

namespace pelmo::acp {

class Core;

// Registers the methods above on core and fills its session hooks
// (decorate_new_session, after_new_session, slash). Call before Serve.
void InstallSessionExtras(Core& core);

}  // namespace pelmo::acp
