/*
 * Renders cases by handing them as one JSON array to a small Go program and reading a JSON array
 * of outcomes back. The program is built on the first call of RenderWithGo and reused afterwards,
 * so its scratch directory has to live as long as the process. A failed build, run or reply is an
 * error for the whole batch, while a template that fails to render is an outcome of its own case.
 */
#include "pkg/texttemplate/go_oracle.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::texttemplate {

bool GoAvailable() { return platform::LookPath("go").has_value(); }

namespace {

struct Built {
  std::unique_ptr<testkit::TempDir> dir;
  std::string binary;
  std::string error;
};

const Built& BuildOnce() {
  static Built built;
  static std::once_flag once;
  // A failed build is remembered as well: error stays set, and later calls give it again without a
  // second try.
  std::call_once(once, [] {
    built.dir = std::make_unique<testkit::TempDir>("gorender");
    const std::string src = *built.dir / "gorender.go";
    testkit::WriteFile(src, testkit::ReadFile(PELMO_GO_ORACLE_SOURCE));
    built.binary = *built.dir / "gorender";
    platform::Command cmd;
    cmd.argv = {"go", "build", "-o", built.binary, src};
    cmd.dir = built.dir->path();
    // A private cache and no module look-ups: the build touches nothing
    // outside the scratch directory and never the network.
    cmd.env_overrides = {{"GOCACHE", *built.dir / "cache"}, {"GOPATH", *built.dir / "gopath"},
                         {"GO111MODULE", "off"}, {"GOPROXY", "off"}, {"GOFLAGS", ""}};
    cmd.merge_stderr = true;
    auto ctx = kit::Context::Background();
    auto r = platform::Run(ctx, cmd);
    if (!r) {
      built.error = r.error().Text();
    } else if (!r->Success()) {
      built.error = "go build: " + r->out;
    }
  });
  return built;
}

}  // namespace

errs::Result<std::vector<OracleOutcome>> RenderWithGo(const std::vector<OracleCase>& cases) {
  const Built& b = BuildOnce();
  if (!b.error.empty()) return errs::Fail(b.error);
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [k, v] : c.values) values[k] = v;
    in.push_back({{"name", c.name}, {"text", c.text}, {"values", values}});
  }
  // Bytes that are not valid UTF-8 go out as U+FFFD; the default handling would throw.
  auto r = testkit::RunChild({b.binary}, in.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!r) return errs::Fail(r.error());
  if (!r->Success()) return errs::Fail("gorender: " + r->err);
  std::vector<OracleOutcome> out;
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  // The parse is told not to throw, so broken JSON arrives here as a non-array. Outcomes are
  // matched to cases by position, which is why the counts must agree.
  if (!j.is_array() || j.size() != cases.size()) return errs::Fail("gorender: bad output: " + r->out);
  for (const auto& e : j) out.push_back({e.value("ok", false), e.value("out", ""), e.value("err", "")});
  return out;
}

}  // namespace pelmo::texttemplate
