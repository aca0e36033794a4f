// Floating-point numbers as Go writes them, with the fewest digits that read
// back to the same value.
#pragma once

#include <string>

namespace pelmo::textutil {

// Go's %v of a float64 (strconv.FormatFloat(f, 'g', -1, 64)): "1.5", "100000",
// "1e+06", "1e-05", "NaN", "+Inf", "-Inf".
std::string FormatFloat(double f);

// Go's encoding/json form of a finite float64: plain decimal ("1000000",
// "0.000001"), exponent form below 1e-6 or from 1e21 on ("1e-7", "1e+21").
// REQUIRES: f is finite (JSON has no NaN or infinity).
std::string FormatFloatJSON(double f);

}  // namespace pelmo::textutil
