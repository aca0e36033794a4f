// Where a masked key may turn back into the key. The configuration tools
// show the model both configuration files with every key masked and take
// whole files back; a mask the model left as it was stands for the stored
// key. But the model chose the rest of the file: a mask moved into another
// provider entry, an entry pointed at another address, or a project file
// (one `git push` from public) must not receive the key. A stored key
// records its place and its address, and a mask is unmasked only there.
#pragma once

#include <string>
#include <string_view>

#include "pkg/config/secrets.h"
#include "pkg/errs/errs.h"

namespace pelmo::config {

// The file a text is about to be written to.
enum class ConfigLayer { kUser, kProject };

// text (a whole config.toml a model wrote, keys as config_read showed them)
// with every mask of masks turned back into its key, where the key is
// stored now in the user's own file (users_text, as it is on disk):
//  - the same string of the same table, or of the [[array]] entry of the
//    same name (its position in the list when it has none), at the same key
//    (and, in an array of strings such as args, the same position and flag);
//  - under the same address: the keys of that table or entry that say where
//    its secrets go have the values they have in the user's file
//      providers     type (any case), base_url
//      embedding     provider, base_url
//      image_gen     protocol, provider, base_url
//      tts           protocol, provider, base_url
//      leader        workloom_server
//      mcp_servers   type (any case), url, command, args
//      acp_servers   command, args
//    (another table has no address: the place alone counts).
// A mask in a comment turns back only where the user's file holds that key
// in a comment under the same key name.
// Into the project file no mask turns back at all. Any other mask is
// refused: the error says where it stands and asks for the key to be typed
// there by the user (file names the file in that message). A mask of no
// key of masks is refused as SecretMasks::Unmask refuses it. A text that is
// not TOML is given back unchanged: the write's own check reports it.
errs::Result<std::string> UnmaskInPlace(const SecretMasks& masks, std::string_view text, ConfigLayer into,
                                        std::string_view users_text, const std::string& file);

}  // namespace pelmo::config
