/*
 * Checks the helpers of tool.h and the argument decoder of args.h with small in-memory fakes. The
 * safety, permission and outcome tests call the free functions directly, the environment test
 * swaps the store behind an accessor, and the decoder test runs a table of JSON inputs against
 * expected values or error fragments.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "pkg/tools/args.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools {
namespace {

// A tool that implements just the pure virtual methods and does not derive from HasSafety, so
// safety lookups on it take the fallback path.
class Plain : public Tool {
 public:
  std::string Description() const override { return ""; }
  errs::Result<Result> Execute(const kit::Context&, std::string_view, ExecEnv&) override { return Result{}; }
  std::string InputSchema() const override { return "{}"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "plain"; }
};

// Adds HasSafety as a second base next to Tool, which is the shape the dynamic_cast in SafetyOf
// looks for. SafetyForInput is not overridden, so it would give the same class as GetSafety.
class Declared : public Plain, public HasSafety {
 public:
  explicit Declared(Safety s) : s_(s) {}
  Safety GetSafety() const override { return s_; }

 private:
  Safety s_;
};

TEST(Safety, DeclaredOrMutating) {
  Plain plain;
  Declared ro(Safety::kReadOnly), bg(Safety::kBackground);
  EXPECT_EQ(SafetyOf(&plain), Safety::kMutating);
  EXPECT_EQ(SafetyOf(nullptr), Safety::kMutating);
  EXPECT_EQ(SafetyOf(&ro), Safety::kReadOnly);
  EXPECT_EQ(SafetyOf(&bg), Safety::kBackground);
  EXPECT_EQ(SafetyName(Safety::kReadOnly), "read_only");
  EXPECT_EQ(SafetyName(Safety::kMutating), "mutating");
  EXPECT_EQ(SafetyName(Safety::kBackground), "background");
}

TEST(Permission, OnlyTheApprovalFlagCounts) {
  kit::Context bg;
  EXPECT_FALSE(PermissionApproved(bg));
  // Derives a new context and leaves bg as it was, which the last check on bg relies on.
  kit::Context approved = WithPermissionApproved(bg);
  EXPECT_TRUE(PermissionApproved(approved));
  // Carried to children, not to the parent.
  auto [child, cancel] = kit::WithCancel(approved);
  EXPECT_TRUE(PermissionApproved(child));
  EXPECT_FALSE(PermissionApproved(bg));
  cancel();
}

TEST(Outcome, ExecutorFolding) {
  Result folded = NormalizeOutcome(errs::Fail("boom"));
  EXPECT_TRUE(folded.is_error);
  EXPECT_EQ(folded.Text(), "boom");
  // A default Result has no content and no error flag, so it takes the placeholder branch, unlike
  // the two error outcomes around it.
  folded = NormalizeOutcome(Result{});
  EXPECT_FALSE(folded.is_error);
  EXPECT_EQ(folded.Text(), "(empty)");
  folded = NormalizeOutcome(ErrorResult("bad"));
  EXPECT_TRUE(folded.is_error);
  EXPECT_EQ(folded.Text(), "bad");
  // Stops the test here if the count is off, because the next line indexes the first block.
  ASSERT_EQ(folded.content.size(), 1u);
  EXPECT_EQ(folded.content[0].type, "text");
}

// A store with exactly one entry, told apart by its id, so a lookup shows which instance the
// accessor returned.
class FakeColdStore : public ColdStore {
 public:
  explicit FakeColdStore(std::string id) { entry_.id = std::move(id); }
  std::optional<ColdEntry> Get(const std::string& id) const override {
    if (id == entry_.id) return entry_;
    return std::nullopt;
  }
  std::vector<ColdEntry> All() const override { return {entry_}; }

 private:
  ColdEntry entry_;
};

// Tools word "not available here" and "not ready" differently, so the
// environment must keep an absent accessor apart from one that gives nothing,
// and must ask the accessor again on each use.
TEST(ExecEnv, AccessorsTellAbsentFromEmptyAndAreReadEachTime) {
  ExecEnv env;
  EXPECT_FALSE(env.cold_get);
  EXPECT_EQ(Resolve(env.cold_get), nullptr);
  std::shared_ptr<ColdStore> current;
  // Captures the variable by reference, so each later assignment to current shows through the same
  // accessor. At this point current is still null: the accessor is set, yet Resolve gives nullptr,
  // the same answer as for the unset accessor above.
  env.cold_get = [&current] { return current; };
  EXPECT_TRUE(env.cold_get);
  EXPECT_EQ(Resolve(env.cold_get), nullptr);
  current = std::make_shared<FakeColdStore>("a");
  ASSERT_NE(Resolve(env.cold_get), nullptr);
  EXPECT_TRUE(Resolve(env.cold_get)->Get("a").has_value());
  current = std::make_shared<FakeColdStore>("b");  // replaced: the next use sees the new one
  EXPECT_FALSE(Resolve(env.cold_get)->Get("a").has_value());
  EXPECT_TRUE(Resolve(env.cold_get)->Get("b").has_value());
}

// Each row is one input with either the decoded values or a fragment of the error. Absent and null
// fields keep the value the variable had before, and unknown fields are skipped. A number with a
// zero fraction fits an integer, so 10.0 gives 10 while 10.5 is refused. The row
// 9.2233720368547758e18 is 2^63, one more than INT64_MAX. List errors carry a zero-based index:
// the 3 in ["x",3] is reported as "list[1]".
TEST(ArgDecoder, GoStyleDecoding) {
  struct Case {
    std::string input;
    std::string error_part;  // empty: decodes
    // The expected values from here on are compared only for rows that decode; in error rows they
    // are just fillers.
    std::string path;
    int64_t offset;
    bool flag;
    std::vector<std::string> list;
  } cases[] = {
      {R"({"path":"a","offset":5,"flag":true,"list":["x","y"]})", "", "a", 5, true, {"x", "y"}},
      {R"({})", "", "", 0, false, {}},
      {R"(null)", "", "", 0, false, {}},
      {R"({"path":null,"offset":null})", "", "", 0, false, {}},
      {R"({"path":"a","unknown":{"deep":[1,2]}})", "", "a", 0, false, {}},
      {R"({"offset":10.0})", "", "", 10, false, {}},
      {R"({"offset":10.5})", R"(cannot unmarshal number 10.5 into field "offset" of type integer)", "", 0, false, {}},
      // The edges of int64_t: one past either end must be refused, never wrapped.
      {R"({"offset":9223372036854775807})", "", "", INT64_MAX, false, {}},
      {R"({"offset":-9223372036854775808})", "", "", INT64_MIN, false, {}},
      {R"({"offset":9223372036854775808})", R"(cannot unmarshal number 9223372036854775808 into field "offset")", "", 0, false, {}},
      {R"({"offset":18446744073709551615})", R"(cannot unmarshal number 18446744073709551615 into field)", "", 0, false, {}},
      {R"({"offset":-9223372036854775809})", R"(into field "offset" of type integer)", "", 0, false, {}},
      {R"({"offset":9.2233720368547758e18})", R"(into field "offset" of type integer)", "", 0, false, {}},
      {R"({"offset":"5"})", R"(cannot unmarshal string into field "offset" of type integer)", "", 0, false, {}},
      {R"({"path":5})", R"(cannot unmarshal number 5 into field "path" of type string)", "", 0, false, {}},
      {R"({"list":["x",3]})", R"(field "list[1]")", "", 0, false, {}},
      {R"({"flag":"yes"})", R"(into field "flag" of type bool)", "", 0, false, {}},
      {R"([1,2])", "cannot unmarshal array", "", 0, false, {}},
      {R"({"path":)", "parse error", "", 0, false, {}},
      {"", "parse error", "", 0, false, {}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no row sees values left by an earlier one; these starting
    // values are also what a row with missing fields expects back.
    std::string path;
    int64_t offset = 0;
    bool flag = false;
    std::vector<std::string> list;
    ArgDecoder args(c.input);
    // Errors are not checked between the chained calls; ok() and error() are read once after the
    // last field.
    args.Field("path", &path).Field("offset", &offset).Field("flag", &flag).Field("list", &list);
    if (c.error_part.empty()) {
      EXPECT_TRUE(args.ok()) << c.input << ": " << args.error();
      EXPECT_EQ(path, c.path) << c.input;
      EXPECT_EQ(offset, c.offset) << c.input;
      EXPECT_EQ(flag, c.flag) << c.input;
      EXPECT_EQ(list, c.list) << c.input;
    } else {
      EXPECT_FALSE(args.ok()) << c.input;
      // Looks for a fragment anywhere in the message, so rows need not spell out the whole text.
      EXPECT_NE(args.error().find(c.error_part), std::string::npos) << c.input << ": " << args.error();
      Result r = args.InvalidArgs();
      EXPECT_TRUE(r.is_error);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check.
      EXPECT_EQ(r.Text().rfind("invalid args: ", 0), 0u) << r.Text();
    }
  }
  std::string raw;
  ArgDecoder nested(R"({"items":[{"id":"1"}]})");
  // RawField gives the value's JSON text instead of decoding it, here the whole array with its
  // nested object, so that a caller can decode it separately.
  nested.RawField("items", &raw);
  EXPECT_EQ(raw, R"([{"id":"1"}])");
}

}  // namespace
}  // namespace pelmo::tools
