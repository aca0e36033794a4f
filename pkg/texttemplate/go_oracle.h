// Test helper: renders templates with Go's own text/template (Debian's
// golang-go), the reference our engine is held to. Test sources only.
#pragma once

#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/texttemplate/texttemplate.h"

namespace pelmo::texttemplate {

struct OracleCase {
  std::string name;
  std::string text;
  Values values;
};

struct OracleOutcome {
  bool ok = false;  // parsed and executed
  std::string out;
  std::string err;
};

// True when a `go` program is on PATH.
bool GoAvailable();

// Builds the reference program once per process (in a scratch directory,
// with its own build cache and no module downloads) and renders every case.
// The error is a failed build or run.
errs::Result<std::vector<OracleOutcome>> RenderWithGo(const std::vector<OracleCase>& cases);

}  // namespace pelmo::texttemplate
