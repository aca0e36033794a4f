/*
 * Pins down how a Config answers questions about its providers and models: which are visible, how
 * a typed reference splits, how a query matches, and which pair a stored session resumes with.
 * Each test builds its Config by hand through the Provider helper, so no file is loaded. The
 * table-driven tests add the input to each failure message, since one loop runs all the cases.
 * Repeated provider names appear in several tests because some lookups stop at the first entry of
 * a name and others go on.
 */
#include <gtest/gtest.h>

#include "pkg/config/config.h"

namespace pelmo::config {
namespace {

// The empty default label makes the provider name the expected label, so a test passes a label
// only where the label matters.
ProviderConfig Provider(std::string name, std::vector<std::string> models, std::string label = "",
                        std::string type = "openai_chat") {
  ProviderConfig p;
  p.name = std::move(name);
  p.label = std::move(label);
  p.type = std::move(type);
  p.models = std::move(models);
  return p;
}

// Flattens entries to "provider/model" so that one comparison checks both the order and the
// absence of repeats.
std::vector<std::string> EntryNames(const std::vector<ModelEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.provider + "/" + e.name);
  return out;
}

TEST(VisibleModelsTest, FiltersByAllowedListButAlwaysOffersTheDefault) {
  Config c;
  c.agent.available_models = {"m2"};
  c.agent.default_model = "m1";
  // m1 is missing from the allowed list but passes as the default, while m3 is dropped. The result
  // follows the provider's order, so m1 comes before m2.
  c.providers = {Provider("p", {"m1", "m2", "m3"}, "", "anthropic")};
  EXPECT_EQ(c.VisibleModels(), (std::vector<ModelEntry>{{"p", "p", "anthropic", "m1"},
                                                        {"p", "p", "anthropic", "m2"}}));
}

TEST(VisibleModelsTest, OffersEachProviderModelPairOnce) {
  Config c;
  // The second "p" repeats the pair p/a, which is dropped, and adds p/c, which keeps the label of
  // the entry it came from. The same model under "q" is a different pair and stays.
  c.providers = {Provider("p", {"a", "b", "a"}, "Label P"), Provider("q", {"a"}),
                 Provider("p", {"a", "c"}, "Other")};
  auto entries = c.VisibleModels();
  EXPECT_EQ(EntryNames(entries), (std::vector<std::string>{"p/a", "p/b", "q/a", "p/c"}));
  EXPECT_EQ(entries[0].provider_label, "Label P");
  EXPECT_EQ(entries[2].provider_label, "q");  // empty label shows the name
  EXPECT_EQ(entries[3].provider_label, "Other");
}

TEST(SplitModelRefTest, SplitsOnlyAtAConfiguredProviderName) {
  Config c;
  // Empty model lists are enough, because splitting looks only at provider names and never checks
  // that the model is served.
  c.providers = {Provider("kilo-free", {}), Provider("p", {})};
  struct Case {
    std::string ref, provider, model;
  } cases[] = {
      {"kilo-free/kilo-auto/free", "kilo-free", "kilo-auto/free"},
      {"  p/m  ", "p", "m"},
      {"p/", "p", ""},
      {" /x ", "", "/x"},
      {"vendor/model", "", "vendor/model"},
      {"P/m", "", "P/m"},  // names are case-sensitive
      {"m", "", "m"},
      {"\t\n", "", ""},
  };
  for (const auto& k : cases) {
    ModelRef r = c.SplitModelRef(k.ref);
    EXPECT_EQ(r.provider, k.provider) << k.ref;
    EXPECT_EQ(r.model, k.model) << k.ref;
  }
}

TEST(MatchModelTest, ExactBeatsSubstringAndAmbiguityGivesCandidates) {
  Config c;
  // "gpt-4o" is a substring of its neighbour, which makes it the case where the exact pass
  // matters. "claude" stands under two providers, so the partial query "claud" finds two
  // candidates of the same name.
  c.providers = {Provider("p", {"gpt-4o", "gpt-4o-mini"}), Provider("q", {"claude", "Sonnet-X"}),
                 Provider("r", {"claude"})};
  struct Case {
    std::string query;
    std::string name;
    std::vector<std::string> candidates;
  } cases[] = {
      {"GPT", "", {"gpt-4o", "gpt-4o-mini"}},
      {"gpt-4o", "gpt-4o", {}},
      {" mini ", "gpt-4o-mini", {}},
      {"sonnet", "Sonnet-X", {}},
      {"claude", "claude", {}},       // exact, though two providers offer it
      {"claud", "", {"claude", "claude"}},  // one model under two providers counts twice
      {"nothing", "", {}},
      {"   ", "", {}},
  };
  for (const auto& k : cases) {
    ModelMatch m = c.MatchModel(k.query);
    EXPECT_EQ(m.name, k.name) << k.query;
    EXPECT_EQ(m.candidates, k.candidates) << k.query;
  }
}

TEST(MatchModelTest, SearchesOnlyVisibleModels) {
  Config c;
  c.agent.available_models = {"gpt-4o"};
  c.providers = {Provider("p", {"gpt-4o", "gpt-4o-mini"})};
  // Both names contain "gpt", but gpt-4o-mini is filtered out before the search, leaving a single
  // hit that becomes the name.
  EXPECT_EQ(c.MatchModel("gpt").name, "gpt-4o");
}

TEST(ModelQueriesTest, AllowedProviderAndLabelLookups) {
  Config c;
  c.agent.default_model = "d";
  c.providers = {Provider("p", {"a", "b"}, "Pretty"), Provider("q", {"b", "c"}),
                 Provider("p", {"z"}, "Second")};

  EXPECT_TRUE(c.ModelAllowed("anything"));  // empty list allows all
  // Setting the list here switches the check from "everything" to "listed or default": "d" passes
  // only as the default, and "b" fails although two providers serve it.
  c.agent.available_models = {"a"};
  EXPECT_TRUE(c.ModelAllowed("a"));
  EXPECT_TRUE(c.ModelAllowed("d"));
  EXPECT_FALSE(c.ModelAllowed("A"));
  EXPECT_FALSE(c.ModelAllowed("b"));

  EXPECT_EQ(c.ProviderForModel("b"), "p");
  EXPECT_EQ(c.ProviderForModel("c"), "q");
  // Only the second entry named "p" lists "z", so this holds because the search does not stop at
  // the first entry of a name.
  EXPECT_EQ(c.ProviderForModel("z"), "p");
  EXPECT_EQ(c.ProviderForModel("nope"), "");

  EXPECT_TRUE(c.ProviderServesModel("p", "a"));
  EXPECT_TRUE(c.ProviderServesModel("p", "z"));  // any provider of that name
  EXPECT_FALSE(c.ProviderServesModel("q", "a"));
  EXPECT_FALSE(c.ProviderServesModel("x", "a"));

  EXPECT_EQ(c.ProviderLabel("p"), "Pretty");  // the first of that name
  EXPECT_EQ(c.ProviderLabel("q"), "q");
  EXPECT_EQ(c.ProviderLabel("unknown"), "unknown");

  EXPECT_TRUE(c.IsProviderName("q"));
  EXPECT_FALSE(c.IsProviderName("Q"));
  EXPECT_TRUE(ProviderHasModel(Provider("open", {}), "whatever"));
  EXPECT_FALSE(ProviderHasModel(Provider("closed", {"a"}), "b"));
}

TEST(ResolveSessionModelTest, KeepsAServableStoredPairElseTakesTheDefaults) {
  Config c;
  c.agent.default_provider = "p";
  c.agent.default_model = "a";
  // The second "p" exists to show that its model "x" is not reached: the lookup ends at the first
  // "p", whose list is a and b.
  c.providers = {Provider("p", {"a", "b"}), Provider("open", {}), Provider("p", {"x"})};
  struct Case {
    std::string provider, model;
    SessionModel want;
  } cases[] = {
      {"p", "b", {"p", "b", false}},
      {"open", "anything", {"open", "anything", false}},  // empty model list serves all
      {"", "b", {"p", "b", false}},                       // empty provider: the default
      {"open", "", {"open", "a", false}},                 // empty model: the default
      {"gone", "b", {"p", "a", true}},                    // provider no longer configured
      {"p", "x", {"p", "a", true}},                       // only the first "p" counts
      {"p", "c", {"p", "a", true}},
  };
  for (const auto& k : cases) {
    SessionModel got = ResolveSessionModel(c, k.provider, k.model);
    EXPECT_EQ(got.provider, k.want.provider) << k.provider << "/" << k.model;
    EXPECT_EQ(got.model, k.want.model) << k.provider << "/" << k.model;
    EXPECT_EQ(got.fell_back, k.want.fell_back) << k.provider << "/" << k.model;
  }

  // With no defaults either, both halves stay empty and the provider lookup is skipped. The
  // fallback then carries empty names, so fell_back does not promise a usable pair.
  Config empty;
  SessionModel got = ResolveSessionModel(empty, "", "");
  EXPECT_TRUE(got.fell_back);
  EXPECT_EQ(got.provider, "");
  EXPECT_EQ(got.model, "");
}

}  // namespace
}  // namespace pelmo::config
