// Token counts of model input under the cl100k_base encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/tokens/encoder.h"

namespace pelmo::tokens {

// How many model tokens text takes: its cl100k_base token count, or its byte
// length divided by 4 when the encoder is unavailable. Empty text gives 0.
// Safe for concurrent use; the first call builds the shared encoder.
int Estimate(std::string_view text);

// Estimate with the given encoder; nullptr stands for an encoder that could
// not be built and gives the byte-length fallback.
int EstimateWith(const Encoder* encoder, std::string_view text);

// The process-wide cl100k_base encoder, built from the embedded vocabulary on
// first use (some tens of milliseconds) and kept for the life of the process; a
// failure to build it is kept too and returned to every caller.
// Safe for concurrent use.
errs::Result<const Encoder*> Cl100k();

// cl100k_base token ids and count of text with the process-wide encoder
// (see Encoder::Encode for special-token texts and ill-formed UTF-8).
errs::Result<std::vector<uint32_t>> Encode(std::string_view text);
errs::Result<size_t> Count(std::string_view text);

}  // namespace pelmo::tokens
