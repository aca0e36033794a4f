// A client on the published ACP SDK (a testdata/*.mjs script under node)
// driving the real `pelmo acp`: it prints what it saw as one JSON object,
// its report, on its standard output.
#pragma once

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"

namespace pelmo::e2e {

// Runs the client cmd to its end (three minutes at most) and gives its
// report. A client that cannot be run or hangs, or prints no report, fails
// the test and gives null; with expect_ok, so does a report that carries an
// error.
inline nlohmann::json RunACPClient(const platform::Command& cmd, bool expect_ok = true) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 180s);
  auto r = platform::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return {};
  EXPECT_FALSE(r->timed_out) << "the client or pelmo hung; stderr:\n" << r->err;
  nlohmann::json report = nlohmann::json::parse(r->out, nullptr, false);
  EXPECT_TRUE(report.is_object()) << "stdout:\n" << r->out << "\nstderr:\n" << r->err;
  if (!report.is_object()) return {};
  if (expect_ok) {
    EXPECT_FALSE(report.contains("error")) << report.value("error", "") << "\nstderr:\n" << r->err;
  }
  return report;
}

}  // namespace pelmo::e2e
