// Checks of a configuration text before it is written or used on its own:
// does it decode, and does it hold together (providers named, the default
// provider among them). For the configuration tools, which let a model
// propose a whole config.toml.
#pragma once

#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"

namespace pelmo::config {

// The text decoded as one layer into an empty configuration (no defaults, no
// other layer, no environment). Keys the program does not know are accepted
// (named in warnings; one in a [[providers]] entry marks it unusable).
// Errors: the decoder's message (a syntax error, or a value whose type does
// not fit its key).
errs::Result<Config> DecodeLayer(std::string_view text);

// DecodeLayer's message, or empty when the text decodes.
std::string TOMLProblem(std::string_view text);

// The first structural problem of a text that decodes, or empty:
//  - an [[providers]] entry without a name;
//  - an [[providers]] entry with a key the program does not know (the
//    loader would not use it), naming the key;
//  - no [[providers]] at all when providers_required (a user file must name
//    the providers every session connects through);
//  - agent.default_provider names no provider of a file that lists some.
// A text that does not decode gives the decoder's message.
std::string StructureProblem(std::string_view text, bool providers_required);

}  // namespace pelmo::config
