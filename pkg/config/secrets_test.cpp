// Keys in configuration text shown to a model: masked wherever they stand,
// the layout kept, and a mask that comes back turned into the key it masks.
#include "pkg/config/secrets.h"

#include <gtest/gtest.h>

#include "pkg/config/check.h"

namespace pelmo::config {
namespace {

constexpr char kFile[] =
    "# api_key = \"sk-live-OLD0000000009\"  (the old one, isn't it)\n"
    "[agent]\n"
    "default_provider = \"ds\"  # main\n"
    "\n"
    "[[providers]]\n"
    "name = \"ds\"\n"
    "type = \"openai_chat\"\n"
    "api_key = \"sk-live-1234567890abcd\"\n"
    "\n"
    "[[providers]]\n"
    "name = 'other'\n"
    "type = \"anthropic\"\n"
    "api_key = 'ant-9999999999abcd'\n"
    "\n"
    "[[mcp_servers]]\n"
    "name = \"brave\"\n"
    "env = { BRAVE_API_KEY = \"BSA\\u0041xyzxyz7777\", MODE = \"fast\" }\n"
    "headers = { \"Authorization\" = \"Bearer tok-5555555555\" }\n"
    "\n"
    "[leader]\n"
    "workloom_token = \"wt\"\n"
    "max_rounds = 3\n";

TEST(SecretMasksTest, MaskHidesEveryKeyAndKeepsTheRest) {
  const SecretMasks masks = SecretMasks::Of({kFile});
  const std::string shown = masks.Mask(kFile);
  // Not one secret, in any spelling, is left.
  for (const char* secret : {"sk-live-OLD0000000009", "sk-live-1234567890abcd", "ant-9999999999abcd", "BSAAxyzxyz7777", "BSA\\u0041xyzxyz7777",
                             "Bearer tok-5555555555", "\"wt\""}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << "\n" << shown;
  }
  // Each as its last four, the two ending in abcd told apart; a short one
  // shows nothing of itself.
  EXPECT_NE(shown.find("api_key = \"****abcd\"\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("api_key = \"****abcd#2\"\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("BRAVE_API_KEY = \"****7777\", MODE = \"fast\" }"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"Authorization\" = \"****5555\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("workloom_token = \"****\"\n"), std::string::npos) << shown;
  // Everything that is not a secret is byte for byte as it was.
  EXPECT_NE(shown.find("default_provider = \"ds\"  # main\n\n[[providers]]\nname = \"ds\""), std::string::npos);
  EXPECT_NE(shown.find("max_rounds = 3\n"), std::string::npos);
  // A key the scan met only in a comment is not in the table; a key known
  // from a string is masked in a comment too.
  const std::string with_comment = std::string(kFile) + "# was sk-live-1234567890abcd before\n";
  EXPECT_EQ(masks.Mask(with_comment).find("sk-live-1234567890abcd"), std::string::npos);
  // The masked file still decodes (the tools check what they show).
  EXPECT_EQ(TOMLProblem(shown), "");
}

TEST(SecretMasksTest, UnmaskGivesBackTheStoredKeys) {
  const SecretMasks masks = SecretMasks::Of({kFile});
  const std::string shown = masks.Mask(kFile);
  // What was shown, written back unchanged, is the stored file's values.
  auto back = masks.Unmask(shown);
  ASSERT_TRUE(back) << back.error().Text();
  auto original = DecodeLayer(kFile);
  auto restored = DecodeLayer(*back);
  ASSERT_TRUE(original && restored);
  ASSERT_EQ(restored->providers.size(), 2u);
  EXPECT_EQ(restored->providers[0].api_key, "sk-live-1234567890abcd");
  EXPECT_EQ(restored->providers[1].api_key, "ant-9999999999abcd");
  EXPECT_EQ(restored->mcp_servers[0].env, original->mcp_servers[0].env);
  EXPECT_EQ(restored->mcp_servers[0].headers, original->mcp_servers[0].headers);
  EXPECT_EQ(restored->leader.workloom_token, "wt");

  struct Case {
    const char* name;
    std::string content;
    const char* key;  // providers[0].api_key after unmasking; nullptr: refused
  };
  const Case cases[] = {
      {"a mask moved to another entry", "[[providers]]\nname = \"x\"\ntype = \"mock\"\napi_key = \"****abcd#2\"\n",
       "ant-9999999999abcd"},
      {"a new key given in full", "[[providers]]\nname = \"x\"\ntype = \"mock\"\napi_key = \"sk-new\"\n", "sk-new"},
      {"a literal string mask", "[[providers]]\nname = \"x\"\ntype = \"mock\"\napi_key = '****abcd'\n",
       "sk-live-1234567890abcd"},
      // Writing a made-up mask would store it as the key.
      {"a mask of no stored key", "[[providers]]\nname = \"x\"\ntype = \"mock\"\napi_key = \"****zzzz\"\n", nullptr},
      {"a numbered mask the table lacks", "[[providers]]\nname = \"x\"\ntype = \"mock\"\napi_key = \"****abcd#3\"\n", nullptr},
  };
  for (const auto& c : cases) {
    auto out = masks.Unmask(c.content);
    if (!c.key) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    auto cfg = DecodeLayer(*out);
    ASSERT_TRUE(cfg) << c.name;
    EXPECT_EQ(cfg->providers[0].api_key, c.key) << c.name;
  }
}

TEST(SecretMasksTest, SecretKeyNamesAndBrokenFiles) {
  for (const char* k : {"api_key", "API_KEY", "BRAVE_API_KEY", "apikey", "workloom_token", "Authorization",
                        "client_secret", "PASSWORD"}) {
    EXPECT_TRUE(IsSecretKeyName(k)) << k;
  }
  for (const char* k : {"name", "base_url", "model", "command", "max_rounds"}) EXPECT_FALSE(IsSecretKeyName(k)) << k;
  // A file with a syntax error is still shown without its key.
  const std::string broken = "[[providers]\napi_key = \"sk-broken-123456789\"\nname = \"x\n";
  EXPECT_EQ(SecretMasks::Of({broken}).Mask(broken).find("sk-broken-123456789"), std::string::npos);
  // A table built from other files still never shows a key it meets.
  EXPECT_EQ(SecretMasks::Of({}).Mask(broken).find("sk-broken-123456789"), std::string::npos);
}

// pelmo's other secret files: JSON state (a pid file with its token) masks
// its secret-named members like TOML keys, and a token file is one secret
// whole. A colon in TOML prose names no key.
TEST(SecretMasksTest, JsonMembersAndWholeTokenFiles) {
  struct Row {
    const char* name;
    std::string text;
    std::string shown;
  } rows[] = {
      {"a pid file's token", "{\"pid\":7,\"token\":\"0123456789abcdef\",\"base_dir\":\"/h\"}\n",
       "{\"pid\":7,\"token\":\"****cdef\",\"base_dir\":\"/h\"}\n"},
      {"spaced JSON members", "{ \"api_key\" : \"sk-json-12345678\", \"name\": \"x\" }",
       "{ \"api_key\" : \"****5678\", \"name\": \"x\" }"},
      {"a colon after prose names no key", "# note: \"sk-not-a-key-123\"\n", "# note: \"sk-not-a-key-123\"\n"},
      {"a colon after a bare word names no key", "{token: \"abcdefgh1234\"}", "{token: \"abcdefgh1234\"}"},
  };
  for (const Row& r : rows) EXPECT_EQ(SecretMasks::Of({r.text}).Mask(r.text), r.shown) << r.name;
  EXPECT_EQ(MaskWholeSecret("0123456789abcdef\n"), "****cdef\n");
  EXPECT_EQ(MaskWholeSecret("  tok-1\r\n"), "  ****\r\n");
  EXPECT_EQ(MaskWholeSecret("\n"), "\n");
}

// Secrets that stand where a key name does not say so on the same string:
// multi-line strings, flags in args arrays, environment names without "key".
// Each must be masked when shown and come back whole when written back.
TEST(SecretMasksTest, SecretsInMultiLineStringsArgsAndEnvTables) {
  struct Case {
    const char* where;
    std::string file;
    const char* secret;  // its stored value
    const char* shown;   // what the shown file holds in its place
  };
  const Case cases[] = {
      {"literal multi-line api_key",
       "[[providers]]\nname = \"p\"\ntype = \"mock\"\napi_key = '''sk-multi-0000001111'''\n", "sk-multi-0000001111",
       "api_key = \"****1111\""},
      {"basic multi-line api_key after a line break",
       "[[providers]]\nname = \"p\"\ntype = \"mock\"\napi_key = \"\"\"\nsk-multi-0000002222\"\"\"\n",
       "sk-multi-0000002222", "api_key = \"****2222\""},
      {"short multi-line token", "[leader]\nworkloom_token = '''abc'''\n", "abc", "workloom_token = \"****\""},
      {"flag then value in args",
       "[[mcp_servers]]\nname = \"s\"\ncommand = \"srv\"\nargs = [\"--port\", \"80\", \"--api-key\", \"sk-args-33333333\"]\n",
       "sk-args-33333333", "args = [\"--port\", \"80\", \"--api-key\", \"****3333\"]"},
      {"flag=value in args",
       "[[acp_servers]]\nname = \"a\"\ncommand = \"agent\"\nargs = [\n  \"--token=tok-args-44444444\",\n]\n",
       "tok-args-44444444", "\"--token=****4444\""},
      {"password in an inline env table",
       "[[mcp_servers]]\nname = \"db\"\ncommand = \"db\"\nenv = { SERVICE_PASS = \"hunter2-555555\", HOST = \"h\" }\n",
       "hunter2-555555", "SERVICE_PASS = \"****5555\", HOST = \"h\""},
      {"password in an env sub-table",
       "[[acp_servers]]\nname = \"a\"\ncommand = \"a\"\n[acp_servers.env]\nDB_PWD = \"pw-66666666\"\n", "pw-66666666",
       "DB_PWD = \"****6666\""},
  };
  for (const auto& c : cases) {
    const SecretMasks masks = SecretMasks::Of({c.file});
    const std::string shown = masks.Mask(c.file);
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.where << "\n" << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.where << "\n" << shown;
    EXPECT_EQ(TOMLProblem(shown), "") << c.where << "\n" << shown;
    // Written back as shown, the file decodes to the stored values.
    auto back = masks.Unmask(shown);
    ASSERT_TRUE(back) << c.where << ": " << back.error().Text();
    auto original = DecodeLayer(c.file);
    auto restored = DecodeLayer(*back);
    ASSERT_TRUE(original && restored) << c.where << "\n" << *back;
    ASSERT_EQ(restored->providers.size(), original->providers.size()) << c.where;
    for (size_t i = 0; i < original->providers.size(); ++i) {
      EXPECT_EQ(restored->providers[i].api_key, original->providers[i].api_key) << c.where;
    }
    EXPECT_EQ(restored->leader.workloom_token, original->leader.workloom_token) << c.where;
    ASSERT_EQ(restored->mcp_servers.size(), original->mcp_servers.size()) << c.where;
    for (size_t i = 0; i < original->mcp_servers.size(); ++i) {
      EXPECT_EQ(restored->mcp_servers[i].args, original->mcp_servers[i].args) << c.where;
      EXPECT_EQ(restored->mcp_servers[i].env, original->mcp_servers[i].env) << c.where;
    }
    ASSERT_EQ(restored->acp_servers.size(), original->acp_servers.size()) << c.where;
    for (size_t i = 0; i < original->acp_servers.size(); ++i) {
      EXPECT_EQ(restored->acp_servers[i].args, original->acp_servers[i].args) << c.where;
      EXPECT_EQ(restored->acp_servers[i].env, original->acp_servers[i].env) << c.where;
    }
  }
  // Flags that name no secret leave their values shown.
  const std::string plain =
      "[[mcp_servers]]\nname = \"s\"\ncommand = \"s\"\nargs = [\"--port\", \"8080\", \"--mode=fast\"]\n";
  EXPECT_EQ(SecretMasks::Of({plain}).Mask(plain), plain);
}

}  // namespace
}  // namespace pelmo::config
