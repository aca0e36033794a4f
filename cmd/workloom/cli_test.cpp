#include "cmd/workloom/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo::workloomd {
namespace {

using Words = std::vector<std::string>;

TEST(WorkloomArgsTest, ValuesKeepTheirBoundaries) {
  struct Case {
    const char* what;
    Words argv;
    Words positional;
    std::map<std::string, Words> options;
  } cases[] = {
      {"the client's create",
       {"--token", "t", "--server", "http://127.0.0.1:7734", "create", "my task", "--format", "json", "--parent", "3"},
       {"my task"},
       {{"token", {"t"}}, {"server", {"http://127.0.0.1:7734"}}, {"format", {"json"}}, {"parent", {"3"}}}},
      {"empty common values are values", {"--token", "", "--server", "", "query"}, {}, {{"token", {""}}, {"server", {""}}}},
      {"a token file for any verb", {"--token-file", "/run/t", "query", "--node", "1"}, {},
       {{"token-file", {"/run/t"}}, {"node", {"1"}}}},
      {"a token file for serve", {"serve", "--token-file=/run/t"}, {}, {{"token-file", {"/run/t"}}}},
      {"a value that looks like an option is the value",
       {"create", "n", "--desc", "--parent", "--status", "-x"},
       {"n"},
       {{"desc", {"--parent"}}, {"status", {"-x"}}}},
      {"attached values", {"create", "n", "--desc=-x --y", "--extra=a=b,c"}, {"n"}, {{"desc", {"-x --y"}}, {"extra", {"a=b,c"}}}},
      {"an attached empty value", {"update", "5", "--desc="}, {"5"}, {{"desc", {""}}}},
      {"after -- every word is an argument", {"create", "--format", "json", "--", "--parent"}, {"--parent"}, {{"format", {"json"}}}},
      {"a name that starts with a dash after --", {"create", "--", "-rf"}, {"-rf"}, {}},
      {"a lone dash is an argument", {"create", "-"}, {"-"}, {}},
      {"repeated --extra all kept", {"create", "n", "--extra", "a=1", "--extra", "b=2"}, {"n"}, {{"extra", {"a=1", "b=2"}}}},
      {"status with a note", {"status", "7", "done", "--format", "json", "--note", "a, b = c"}, {"7", "done"},
       {{"format", {"json"}}, {"note", {"a, b = c"}}}},
      // The texts on standard input: the command line holds ids and flags.
      {"create with its texts in a file", {"create", "--format", "json", "--parent", "3", "--fields-file=-"}, {},
       {{"format", {"json"}}, {"parent", {"3"}}, {"fields-file", {"-"}}}},
      {"status with its word in a file", {"status", "7", "--fields-file", "/run/f"}, {"7"},
       {{"fields-file", {"/run/f"}}}},
      {"a file and the arguments it may stand for", {"create", "n", "--fields-file", "-"}, {"n"},
       {{"fields-file", {"-"}}}},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.argv);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->positional, c.positional) << c.what;
    EXPECT_EQ(got->options, c.options) << c.what;
  }
}

TEST(WorkloomArgsTest, Refusals) {
  struct Case {
    Words argv;
    const char* error;
  } cases[] = {
      {{}, "no verb given"},
      {{"destroy"}, "unknown verb \"destroy\""},
      {{"create", "-x"}, "unknown option \"-x\""},
      {{"create", "n", "--rm"}, "create takes no option \"--rm\""},
      {{"query", "--summary", "s"}, "query takes no option \"--summary\""},
      {{"--parent", "3", "create", "n"}, "unknown option \"--parent\""},
      {{"create", "n", "--desc"}, "option \"--desc\" needs a value"},
      {{"create"}, "create takes 1 argument, got 0 (usage: workloom create NAME [--parent ID] [--desc TEXT] "
                   "[--status WORD] [--extra K=V[,K=V...]] [--extra-json OBJECT] [--fields-file FILE])"},
      {{"create", "a", "b"}, nullptr},
      {{"status", "1"}, nullptr},
      // The file stands for texts only, never for an id.
      {{"status", "--fields-file", "-"}, "status takes 1 or 2 arguments, got 0 (usage: workloom status ID WORD "
                                         "[--note TEXT] [--fields-file FILE])"},
      {{"update", "--fields-file", "-"}, nullptr},
      {{"create", "a", "b", "--fields-file", "-"}, nullptr},
      {{"query", "--fields-file", "-"}, "query takes no option \"--fields-file\""},
      {{"query", "--format", "yaml"}, "--format: want json or text, got \"yaml\""},
      {{"--", "create"}, "a verb must come before \"--\""},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.argv);
    ASSERT_FALSE(got) << ::testing::PrintToString(c.argv);
    if (c.error) {
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(WorkloomExtraTest, ListsStayLists) {
  struct Case {
    const char* what;
    Words values;
    Extra want;
  } cases[] = {
      {"the client's joined form", {"purpose=p,deliverable=d"}, {{"purpose", "p"}, {"deliverable", "d"}}},
      {"a list of ids", {"depends_on=12,13,14"}, {{"depends_on", "12,13,14"}}},
      {"a list amid other keys", {"purpose=p,depends_on=12,13,leader_context=c"},
       {{"purpose", "p"}, {"depends_on", "12,13"}, {"leader_context", "c"}}},
      {"one pair a flag", {"purpose=a, b", "depends_on=1,2"}, {{"purpose", "a, b"}, {"depends_on", "1,2"}}},
      {"the first = splits", {"note=x=y"}, {{"note", "x=y"}}},
      {"later wins", {"a=1", "a=2"}, {{"a", "2"}}},
      {"an empty value", {"gone="}, {{"gone", ""}}},
      {"an empty list item", {"depends_on=1,,2"}, {{"depends_on", "1,,2"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseExtra(c.values);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  for (const Words& bad : {Words{"novalue"}, Words{"=x"}, Words{",a=b"}}) {
    EXPECT_FALSE(ParseExtra(bad)) << bad[0];
  }
}

TEST(WorkloomServerTest, OnlyLoopbackInTheClear) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "http://127.0.0.1:7734"},
      {"  ", "http://127.0.0.1:7734"},
      {"http://127.0.0.1:7734/", "http://127.0.0.1:7734"},
      {"http://127.0.0.1:7734///", "http://127.0.0.1:7734"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"https://tasks.example.com/", "https://tasks.example.com"},
      {"http://tasks.example.com", nullptr},
      {"http://127.0.0.1.example.com:7734", nullptr},
      {"http://127.0.0.1@example.com", nullptr},
      // A host after "?" or "#" is not where the request goes.
      {"http://example.invalid:7734?x=@127.0.0.1", nullptr},
      {"http://example.invalid#@127.0.0.1", nullptr},
      {"http://example.invalid?@localhost:7734", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"127.0.0.1:7734", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ServerBase(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

TEST(WorkloomMainTest, UsageErrorsExitTwoWithoutTouchingTheNetwork) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  const int rc = Main({"--server", "http://example.com", "query"}, stdout, err);
  std::fclose(err);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(text.find("not on this machine and not https"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelmo::workloomd
