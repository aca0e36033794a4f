// Checks of a proposed config.toml: the decoder's verdict and the structure
// rules, first problem wins.
#include "pkg/config/check.h"

#include <gtest/gtest.h>

namespace pelmo::config {
namespace {

TEST(CheckTest, StructureProblemsInOrder) {
  struct Case {
    const char* name;
    const char* text;
    bool providers_required;
    const char* want;  // a part of the problem; "" for none
  };
  const Case cases[] = {
      {"syntax error", "[agent\n", true, "line 1"},
      {"wrong type", "[agent]\nmax_loop_steps = \"x\"\n", true, "max_loop_steps"},
      {"unknown keys pass", "[whatever]\nx = 1\n[[providers]]\nname = \"a\"\ntype = \"mock\"\n", true, ""},
      // The nameless entry is reported before the default-provider check.
      {"nameless provider first",
       "[agent]\ndefault_provider = \"zz\"\n[[providers]]\ntype = \"mock\"\n", true, "存在 name 为空的 [[providers]] 条目"},
      // The loader would not use it: a misspelt key may be the address its key goes to.
      {"unknown key in a provider", "[[providers]]\nname = \"a\"\ntype = \"mock\"\nbase_ulr = \"http://x\"\n", true,
       "unknown key \"base_ulr\" in [[providers]] entry 1 (\"a\")"},
      // Only an effort value is missed: the loader still uses the provider.
      {"unknown word in a provider's effort table",
       "[[providers]]\nname = \"a\"\ntype = \"mock\"\n[providers.effort]\nhihg = \"2\"\n", true, ""},
      {"user file without providers", "[agent]\ndefault_model = \"m\"\n", true, "没有任何 [[providers]]"},
      {"project file without providers", "[agent]\ndefault_provider = \"zz\"\n", false, ""},
      {"default provider missing",
       "[agent]\ndefault_provider = \"zz\"\n[[providers]]\nname = \"a\"\ntype = \"mock\"\n", false,
       "agent.default_provider=\"zz\" 不在本文件的 [[providers]] 列表里"},
      {"names compared exactly",
       "[agent]\ndefault_provider = \"A\"\n[[providers]]\nname = \"a\"\ntype = \"mock\"\n", true, "\"A\""},
  };
  for (const auto& c : cases) {
    const std::string got = StructureProblem(c.text, c.providers_required);
    if (std::string(c.want).empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
  EXPECT_EQ(TOMLProblem("[agent]\ndefault_model = \"m\"\n"), "");
  EXPECT_NE(TOMLProblem("[agent]\nmax_loop_steps = \"x\"\n"), "");
}

}  // namespace
}  // namespace pelmo::config
