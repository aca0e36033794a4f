/*
 * Exercises extraction from the text parsers up to complete runs against files on disk. The parse
 * tests feed model-style replies to the free functions and check which candidates survive. The
 * other tests share a fixture with a store, loaded templates and a scripted model that answers by
 * system prompt; they call Handle on the test's own thread, or go through the queue and worker
 * where draining is the subject. Results are read back from files or the store, so file names and
 * format are checked too. The last test sets up its own store for each entry count to watch
 * consolidation.
 */
#include "pkg/memory/extractor.h"
#include "pkg/memory/consolidator.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/memory/memextract_testutil.h"
#include "pkg/memory/templates.h"
#include "pkg/memory/vectors.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;

TEST(ExtractorParseTest, FirstJSONArray) {
  // The string rows fail if brackets are merely counted. In the "see [1" row the extra "[" would
  // move the end to the last "]" and take in " and more". In the backslash row, reading the quote
  // after the two backslashes as escaped would end the array at the "]" inside the second string.
  struct Row {
    const char* what;
    std::string text;
    std::optional<std::string> want;
  } rows[] = {
      {"plain", "[1, 2]", "[1, 2]"},
      {"prose around it", "Here you go:\n[{\"a\": 1}]\nHope it helps [x]", "[{\"a\": 1}]"},
      {"nested", "[[1], [2, [3]]] tail]", "[[1], [2, [3]]]"},
      {"an open bracket inside a string", R"([{"value": "see [1"}] and more])", R"([{"value": "see [1"}])"},
      {"a closing bracket inside a string", R"([{"value": "a ] b"}])", R"([{"value": "a ] b"}])"},
      {"an escaped quote inside a string", R"([{"value": "say \"[\" now"}])", R"([{"value": "say \"[\" now"}])"},
      {"an escaped backslash ends the string", R"(["a\\", "]"] x)", R"(["a\\", "]"])"},
      {"no bracket", "nothing to record", std::nullopt},
      {"never closes", "[{\"a\": 1}", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = FirstJSONArray(r.text);
    // Stops the test on a mismatch; a row that expects no array passes here and skips the text
    // comparison, so nullopt is never dereferenced.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *r.want);
    }
  }
}

TEST(ExtractorParseTest, LenientFields) {
  // Case, outer blanks and underscores between words make no difference. The text "1" reads as the
  // word "high" does, 0.9 and not 1.0, while "0.72" keeps its number and an unknown word such as
  // "sure" gives 0.
  struct Row {
    const char* text;
    double want;
  } conf[] = {{"high", 0.9},   {" Very High ", 0.9}, {"very_high", 0.9}, {"1", 0.9},   {"medium", 0.5},
              {"moderate", 0.5}, {"low", 0.2},       {"very low", 0.1},  {"none", 0},  {"0.72", 0.72},
              {"sure", 0},     {"", 0}};
  for (const auto& r : conf) EXPECT_DOUBLE_EQ(ConfidenceFromText(r.text), r.want) << r.text;

  // ASCII and full-width separators mix freely; the blank piece between the two semicolons is
  // dropped instead of becoming an empty keyword.
  EXPECT_EQ(SplitKeywords("go、 rust，zig ; ; c|d"), (std::vector<std::string>{"go", "rust", "zig", "c", "d"}));
  EXPECT_EQ(SplitKeywords("编译、测试，部署"), (std::vector<std::string>{"编译", "测试", "部署"}));
  EXPECT_TRUE(SplitKeywords("  ").empty());

  EXPECT_EQ(CandidateSlug("reply_lang", "English"), "reply_lang__english");
  // The colon and the blank after it each become an underscore, which gives two in a row inside
  // the slug; those at the ends are trimmed.
  EXPECT_EQ(CandidateSlug("id_role", "  Role: Backend-Dev!  "), "id_role__role__backend_dev");
  EXPECT_EQ(CandidateSlug("org", "字节跳动 Infra"), "org__字节跳动_infra");
  // The limit of 40 applies to the value alone: the field and its "__" come on top.
  EXPECT_EQ(CandidateSlug("x", std::string(50, 'a')), "x__" + std::string(40, 'a'));
}

TEST(ExtractorParseTest, CandidatesAndTheBar) {
  // Each element probes one rule. n2 at 0.7 lies between the two bars below, and n3 shows that a
  // missing confidence passes both. n4 and n5 are dropped in spite of confidence 1, as their
  // values read like orders to keep working or to repeat a check. n6 has a blank value and n7 a
  // blank field. The unnamed element gets the slug "facts__slug_me".
  const std::string reply = R"(Sure. [
    {"field": "facts", "name": "n1", "value": "high text", "confidence": "high"},
    {"field": "facts", "name": "n2", "value": "seven", "confidence": 0.7},
    {"field": "facts", "name": "n3", "value": "no confidence"},
    {"field": "facts", "name": "n4", "value": "keep going until done", "confidence": 1},
    {"field": "facts", "name": "n5", "value": "每 5 分钟检查一次", "confidence": 1},
    {"field": "facts", "name": "n6", "value": "  ", "confidence": 1},
    {"field": " ", "name": "n7", "value": "no field", "confidence": 1},
    {"field": "facts", "value": "Slug Me", "confidence": 0.9, "keywords": "a、b，c", "kind": "weird"},
    {"field": "facts", "name": "n9", "value": "list kw", "keywords": ["x", "y"], "kind": " Stated "}
  ] done)";
  struct Row {
    double threshold;
    std::vector<std::string> names;
  } rows[] = {
      {0.75, {"n1", "n3", "facts__slug_me", "n9"}},
      {0.65, {"n1", "n2", "n3", "facts__slug_me", "n9"}},
  };
  for (const auto& r : rows) {
    auto got = ParseCandidates(reply, r.threshold);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> names;
    for (const auto& c : *got) names.push_back(c.name);
    EXPECT_EQ(names, r.names) << r.threshold;
  }
  auto got = *ParseCandidates(reply, 0.5);
  // Counted from the end, so the result doesn't depend on how many earlier elements pass at 0.5:
  // the unnamed element is second to last and n9 is last.
  const auto& slugged = got[got.size() - 2];
  EXPECT_EQ(slugged.keywords, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(slugged.kind, "stated");  // derived from 0.9
  // The reply said " Stated ", so blanks are trimmed and case is lowered before the kind is
  // accepted.
  EXPECT_EQ(got.back().kind, "stated");
  EXPECT_EQ(got.back().keywords, (std::vector<std::string>{"x", "y"}));

  // The last text opens an array that never closes. It counts as having no array, so the result is
  // an empty list and not an error.
  for (const char* nothing : {"[]", "nothing worth saving", "[{\"field\": \"a\""}) {
    auto none = ParseCandidates(nothing, 0.5);
    ASSERT_TRUE(none.has_value()) << nothing;
    EXPECT_TRUE(none->empty()) << nothing;
  }
  // A closed array with a wrong type inside is an error, unlike the cases above. The message
  // quotes just the array, without the "x" and "y" around it.
  auto bad = ParseCandidates("x [{\"field\": 3}] y", 0.5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("decode candidates: ", 0), 0u) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("(text=\"[{\\\"field\\\": 3}]\")"), std::string::npos) << bad.error().Text();
}

TEST(ExtractorParseTest, ExpiryAndHash) {
  auto created = *textutil::ParseRFC3339("2026-03-10T18:00:00Z");
  EXPECT_EQ(textutil::FormatRFC3339(ExpiryFor(created, 14), false), "2026-03-24T00:00:00Z");
  EXPECT_EQ(ExpiryFor(created, 0), TimePoint{});
  // The published SHA-256 of "abc" begins with these 16 digits, so this pins both the algorithm
  // and the cut to 8 bytes.
  EXPECT_EQ(BodyHash("abc"), "ba7816bf8f01cfea");
}

// Common setup for the tests that need an extractor. The scripted model looks at replies when it
// is called, so a test may fill or change them after Make. A key must be the name of a loaded
// template, because the result of Find is dereferenced at once. A template without an entry gets
// "[]" and so yields no facts.
struct ExtractorFixture : ::testing::Test {
  Layers layers;
  std::shared_ptr<TemplateSet> templates = std::make_shared<TemplateSet>(*LoadTemplates("", ""));
  // Replies by template: the system prompt names the template's job.
  std::map<std::string, std::string> replies;
  ScriptedModel model{[this](const std::string& system, const std::string&) -> errs::Result<std::string> {
    for (const auto& [name, reply] : replies) {
      if (templates->Find(name)->prompt.system == system) return reply;
    }
    return std::string("[]");
  }};

  // The store, templates and model set here replace those in extra; its other options, such as the
  // queue size, are kept.
  std::unique_ptr<Extractor> Make(ExtractorOptions extra = {}) {
    extra.store = layers.store;
    extra.templates = templates;
    extra.model = model.Bind();
    return Extractor::New(std::move(extra));
  }

  ExtractionRequest Request(std::string user, std::string assistant) {
    ExtractionRequest r;
    r.user_text = std::move(user);
    r.assistant_text = std::move(assistant);
    r.cwd = "/src/app";
    r.session_id = "sess-1";
    r.turn_idx = 3;
    // A fixed time makes created_at and the expiry predictable; a zero time would bring in the
    // store's clock.
    r.submitted_at = *textutil::ParseRFC3339("2026-03-10T18:00:00Z");
    return r;
  }
};

TEST_F(ExtractorFixture, NeedsStoreTemplatesAndModel) {
  EXPECT_EQ(Extractor::New({}), nullptr);
  ExtractorOptions o;
  o.store = layers.store;
  o.templates = templates;
  // Only the model call is missing here, so this failure can't come from the store or the
  // templates.
  EXPECT_EQ(Extractor::New(o), nullptr);
  EXPECT_NE(Make(), nullptr);
}

TEST_F(ExtractorFixture, FactsBecomeMemoryFilesWithTheirIndex) {
  // No name is given, so the slug "reply_lang__english" stands in. The memory name puts template
  // and field before it, which is why "reply_lang" appears twice in the file name below.
  replies["user_profile"] =
      R"([{"field": "reply_lang", "value": "English", "kind": "stated", "confidence": 0.95, "keywords": ["lang", "Lang", " en "]}])";
  // The code fence around the array is plain text to the parser, which starts at the first "[".
  replies["dev"] =
      R"(```json
[{"field": "build_commands", "name": "cmake build", "value": "cmake --build build -j3", "confidence": 0.8},
 {"field": "test_commands", "name": "ctest", "value": "old", "confidence": 0.9},
 {"field": "test_commands", "name": "ctest", "value": "ctest -j4", "confidence": 0.9}]
```)";
  auto ex = Make();
  ex->Handle(kit::Context::Background(), Request("how do I build and test this?", "run cmake, then ctest"));

  const std::string user_file = layers.user + "/user_profile_reply_lang_reply_lang__english.md";
  std::string text = testkit::ReadFile(user_file);
  // Compares the whole file, so a change in the order or form of the header shows up here. The
  // keywords also show the clean-up: "Lang" is dropped as a repeat and " en " is trimmed.
  EXPECT_EQ(text,
            "---\nname: user_profile_reply_lang_reply_lang__english\ntype: user\ndescription: reply_lang\n"
            "created_at: 2026-03-10T18:00:00Z\nkeywords: [lang, en]\nsource:\n  session_id: sess-1\n  turn_idx: 3\n"
            "  cwd: /src/app\n---\n\n**field:** reply_lang\n\nEnglish\n");
  EXPECT_EQ(testkit::FileMode(user_file), 0600);
  EXPECT_NE(testkit::ReadFile(layers.project + "/dev_build_commands_cmake_build.md").find("cmake --build build -j3"),
            std::string::npos);
  // The second fact of the same field and name replaced the first.
  std::string ctest = testkit::ReadFile(layers.project + "/dev_test_commands_ctest.md");
  EXPECT_NE(ctest.find("ctest -j4"), std::string::npos);
  EXPECT_EQ(ctest.find("old"), std::string::npos);
  std::string index = testkit::ReadFile(layers.project + "/INDEX.md");
  // The index shows the memory name with its blank, "cmake build", while the file name has an
  // underscore there.
  EXPECT_NE(index.find("- dev_build_commands_cmake build — build_commands — dev_build_commands_cmake_build.md"),
            std::string::npos)
      << index;
  EXPECT_NE(testkit::ReadFile(layers.user + "/INDEX.md").find("user_profile_reply_lang_reply_lang__english"),
            std::string::npos);
  // dev ran, so generic did not.
  EXPECT_EQ(model.Calls().size(), 2u);
}

TEST_F(ExtractorFixture, ExpiryAndChineseSlugs) {
  replies["generic"] = R"([{"field": "facts", "name": "staging_url", "value": "https://staging.example", "confidence": 0.9}])";
  replies["user_profile"] = R"([{"field": "location", "value": "上海", "confidence": 0.9},
                                {"field": "org", "value": "字节跳动", "confidence": 0.9}])";
  auto ex = Make();
  ex->Handle(kit::Context::Background(), Request("hello", "hi, nice to meet you"));
  auto generic = layers.store->Get(Layer::kProject, "generic_facts_staging_url");
  ASSERT_TRUE(generic.has_value()) << generic.error().Text();
  // 18:00 on 10 March is cut to the start of the day before the template's 14 days are added.
  EXPECT_EQ(textutil::FormatRFC3339(generic->expires_at, false), "2026-03-24T00:00:00Z");
  // Two facts whose slugs are all ideographs keep two files.
  auto users = layers.store->List(Layer::kUser);
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->size(), 2u);
}

TEST_F(ExtractorFixture, EmptyRepliesChangeNothing) {
  auto ex = Make();
  // Three ways to have nothing to save: an empty array, text without an array, and an element
  // without a value.
  for (const char* reply : {"[]", "Nothing here.", R"([{"field": "facts", "name": "x"}])"}) {
    replies["generic"] = reply;
    replies["user_profile"] = reply;
    ex->Handle(kit::Context::Background(), Request("hello", "hi, nice to meet you"));
    // Saving would create the layer folder, so its absence shows that nothing was written. The
    // same store serves all three rounds, so a stray write in one would fail the later ones too.
    EXPECT_FALSE(fs::exists(layers.user)) << reply;
    EXPECT_FALSE(fs::exists(layers.project)) << reply;
  }
}

TEST_F(ExtractorFixture, UserTemplatesSeeExistingUserMemory) {
  Memory m;
  m.layer = Layer::kUser;
  m.name = "user_profile_id_role_nick";
  m.description = "id_role";
  // The 300 letters push the body past the 240 bytes allowed per summary item, which forces the
  // cut. The single newline and the blank lines test both replacements in Flatten.
  m.body = "**field:** id_role\n\nnickname: Kai\nsecond line\n\n" + std::string(300, 'x');
  ASSERT_TRUE(layers.store->Save(m).has_value());
  auto ex = Make();
  std::string summary = ex->ExistingUserSummary();
  // The field marker is gone, the blank line after "id_role" has become a dash, and the single
  // newline a blank.
  EXPECT_EQ(summary.rfind("- [id_role] id_role — nickname: Kai second line — xxx", 0), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 3), "...");
  ex->Handle(kit::Context::Background(), Request("hello", "hi, nice to meet you"));
  auto calls = model.Calls();
  ASSERT_EQ(calls.size(), 2u);  // user_profile, then generic
  EXPECT_NE(calls[0].user.find(summary), std::string::npos);
  // generic writes to the project layer, so the user summary must not reach its prompt.
  EXPECT_EQ(calls[1].user.find("Kai"), std::string::npos);
  EXPECT_NE(calls[0].user.find("- reply_lang: "), std::string::npos);
}

TEST_F(ExtractorFixture, StopDrainsTheQueue) {
  replies["generic"] = R"([{"field": "facts", "name": "drained", "value": "v", "confidence": 0.9}])";
  auto ex = Make();
  // Queued before the worker starts: Stop must still handle it.
  ASSERT_TRUE(ex->Queue(Request("first question", "first answer here")));
  ASSERT_TRUE(ex->Start(kit::Context::Background()).has_value());
  // Returns once the worker has handled the queued request, so the check on the next line needs no
  // waiting.
  ASSERT_TRUE(ex->Stop(kit::Context::Background()).has_value());
  EXPECT_TRUE(layers.store->Get(Layer::kProject, "generic_facts_drained").has_value());
  EXPECT_FALSE(ex->Queue(Request("after stop", "after stop answer")));
}

TEST_F(ExtractorFixture, AFullQueueDropsWithoutBlocking) {
  ExtractorOptions o;
  o.queue_size = 2;
  auto ex = Make(o);
  // The worker isn't started, so nothing leaves the queue: two requests fill it and the third is
  // refused at once.
  EXPECT_TRUE(ex->Queue(Request("a", "b")));
  EXPECT_TRUE(ex->Queue(Request("a", "b")));
  EXPECT_FALSE(ex->Queue(Request("a", "b")));
  EXPECT_EQ(ex->Pending(), 2u);
}

TEST_F(ExtractorFixture, ATemplateThatFailsDoesNotStopTheOthers) {
  auto ex = Make();
  // The array closes but its field is a number, so decoding fails. user_profile runs before
  // generic, which makes the fact saved below proof that the loop went on after the error.
  replies["user_profile"] = "[{\"field\": 3}]";
  replies["generic"] = R"([{"field": "facts", "name": "still", "value": "v", "confidence": 0.9}])";
  ex->Handle(kit::Context::Background(), Request("hello", "hi, nice to meet you"));
  EXPECT_TRUE(layers.store->Get(Layer::kProject, "generic_facts_still").has_value());
}

}  // namespace
}  // namespace pelmo::memory

namespace pelmo::memory {
namespace {

// A user-layer vector store at the consolidate-at count makes a run of a
// user template consolidate the layer and then rebuild the user pages; one
// entry short does nothing.
TEST_F(ExtractorFixture, ConsolidatesAtTheCountThenRebuildsThePages) {
  for (int entries : {49, 50}) {
    SCOPED_TRACE(entries);
    // New folders for each count, so the run with 49 entries leaves nothing behind for the run
    // with 50.
    Layers fresh;
    std::string lines;
    for (int i = 0; i < entries; ++i) {
      VectorEntry e;
      e.name = "v" + std::to_string(i);
      e.layer = "user";
      e.dim = 1;
      e.vec = {1.0f};
      lines += EncodeVectorEntry(e) + "\n";
    }
    // Written straight to disk before the store object exists; the entries are counted once the
    // extractor has loaded the file. Without an embedder, the run itself adds no vectors.
    ASSERT_TRUE(testkit::WriteFile(fresh.user + "/vectors.jsonl", lines));
    Memory m;
    m.layer = Layer::kUser;
    m.name = "user_profile_org_acme";
    m.description = "org";
    m.body = "**field:** org\n\nAcme";
    ASSERT_TRUE(fresh.store->Save(m).has_value());
    auto user_vectors = std::make_shared<VectorStore>(fresh.user + "/vectors.jsonl", Layer::kUser);
    int consolidations = 0, pages = 0;
    // One model serves extraction, consolidation and page building, told apart by phrases in the
    // system prompt. Template calls fall through to "[]", so it is the entry count, not a new
    // fact, that sets off consolidation.
    ScriptedModel scripted{[&](const std::string& system, const std::string&) -> errs::Result<std::string> {
      if (system.find("You consolidate long-term memory") != std::string::npos) {
        ++consolidations;
        return std::string(R"([{"field": "org", "name": "org_merged", "body": "**field:** org\n\nAcme Corp"}])");
      }
      if (system.find("_user_basic.md") != std::string::npos) {
        ++pages;
        return std::string("- 身份：Acme Corp");
      }
      return std::string("[]");
    }};
    auto call = scripted.Bind();
    ExtractorOptions o;
    o.store = fresh.store;
    o.user_vectors = user_vectors;
    o.templates = templates;
    o.model = call;
    o.consolidate_at = 50;
    o.consolidator = std::make_shared<Consolidator>(fresh.store, user_vectors, nullptr, call, nullptr);
    auto ex = Extractor::New(o);
    ex->Handle(kit::Context::Background(), Request("hello", "hi, nice to meet you"));
    // Exactly one, although two templates run: generic belongs to the project layer, which has no
    // vector store here and returns early.
    EXPECT_EQ(consolidations, entries >= 50 ? 1 : 0);
    EXPECT_EQ(pages, entries >= 50 ? 1 : 0);
    if (entries >= 50) {
      EXPECT_TRUE(fresh.store->Get(Layer::kUser, "org_merged").has_value());
      // The merged memory replaces the old one, whose file must be gone.
      EXPECT_FALSE(fs::exists(fresh.user + "/user_profile_org_acme.md"));
      EXPECT_EQ(testkit::ReadFile(fresh.user + "/_user_basic.md"), "- 身份：Acme Corp\n");
      EXPECT_EQ(user_vectors->Len(), 0u);  // reset with the layer
    }
  }
}

}  // namespace
}  // namespace pelmo::memory
