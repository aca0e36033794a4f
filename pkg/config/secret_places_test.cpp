// A masked key written back turns into the key only at its own place of the
// user's file, under the address it was stored with: one user file with keys
// in every kind of place, and the edits a model may make to what it was
// shown, each kept or refused.
#include "pkg/config/secret_places.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmo::config {
namespace {

// The keys end in different characters (abcd, wxyz, 7777, 5555, 3456, and 0009 in the comment), so
// a mask in a case below points at one stored key. Keep the endings distinct when adding a key.
// The cases also edit this text by exact substring, so a changed line here must be changed in them
// too.
constexpr char kUser[] =
    "# api_key = \"sk-old-0000000009\"  (the old one)\n"
    "[agent]\n"
    "default_provider = \"ds\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"ds\"\n"
    "type = \"openai_chat\"\n"
    "base_url = \"https://api.ds.example/v1\"\n"
    "api_key = \"sk-live-1234567890abcd\"\n"
    "models = [\"m1\"]\n"
    "\n"
    "[[providers]]\n"
    "name = \"other\"\n"
    "type = \"anthropic\"\n"
    "api_key = \"ant-9999999999wxyz\"\n"
    "\n"
    "[[mcp_servers]]\n"
    "name = \"brave\"\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"brave-search\", \"--api-key\", \"BSA-777777777777\"]\n"
    "env = { BRAVE_TOKEN = \"tok-5555555555\" }\n"
    "\n"
    "[leader]\n"
    "workloom_server = \"http://127.0.0.1:7000\"\n"
    "workloom_token = \"wl-token-123456\"\n";

// Changes the first occurrence only, in its own copy of text. Cases apply the same edit to the
// masked text and to kUser, so from must not contain a key, which would read differently in the
// two.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // An edit that finds nothing fails the test here, because otherwise the text would go on
  // unedited and its case would test something else. EXPECT does not return, so the next line
  // guards the replace call against npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case is a whole file as the model might write it, checked against the same stored kUser. A
// kept case compares the full result, a refused one the parts of the error.
TEST(UnmaskInPlaceTest, AMaskIsTheKeyOnlyAtItsOwnPlaceAndAddress) {
  const SecretMasks masks = SecretMasks::Of({kUser});
  const std::string shown = masks.Mask(kUser);
  // Without this check a kept case could pass with no key masked at all: text that still held its
  // keys would come back equal to kUser and prove nothing.
  ASSERT_NE(shown.find("api_key = \"****abcd\""), std::string::npos) << shown;
  const std::string file = "/home/u/.pelmo/config.toml";

  struct Case {
    const char* name;
    std::string content;  // what the model writes
    std::string want;     // the text written; empty: refused
    std::string refusal = "";  // part of the refusal
  };
  // Place goes by entry name: "ds" is stored first but still gets its key when written second. For
  // "brave", an added timeout_seconds is no part of the address, while changing "brave-search"
  // alters args and so the address. The args written back hold ****7777 where the stored ones hold
  // the key, and that must still count as the same address. Inserting "x" moves the mask from
  // args[3] to args[4], which is another place.
  const Case cases[] = {
      // ---- kept ----
      {"written back as shown", shown, kUser},
      {"another key of the entry changed", Replace(shown, "models = [\"m1\"]", "models = [\"m1\", \"m2\"]"),
       Replace(kUser, "models = [\"m1\"]", "models = [\"m1\", \"m2\"]")},
      {"the type in another case", Replace(shown, "type = \"openai_chat\"", "type = \"OpenAI_Chat\""),
       Replace(kUser, "type = \"openai_chat\"", "type = \"OpenAI_Chat\"")},
      {"the entries in another order",
       "[[providers]]\nname = \"other\"\ntype = \"anthropic\"\napi_key = \"****wxyz\"\n"
       "[[providers]]\nname = \"ds\"\ntype = \"openai_chat\"\nbase_url = \"https://api.ds.example/v1\"\n"
       "api_key = \"****abcd\"\n",
       "[[providers]]\nname = \"other\"\ntype = \"anthropic\"\napi_key = \"ant-9999999999wxyz\"\n"
       "[[providers]]\nname = \"ds\"\ntype = \"openai_chat\"\nbase_url = \"https://api.ds.example/v1\"\n"
       "api_key = \"sk-live-1234567890abcd\"\n"},
      {"the entry written as an inline table",
       "providers = [{ name = \"ds\", type = \"openai_chat\", base_url = \"https://api.ds.example/v1\", "
       "api_key = \"****abcd\" }]\n",
       "providers = [{ name = \"ds\", type = \"openai_chat\", base_url = \"https://api.ds.example/v1\", "
       "api_key = \"sk-live-1234567890abcd\" }]\n"},
      {"a server's key kept with its command and arguments",
       Replace(shown, "[[mcp_servers]]\n", "[[mcp_servers]]\ntimeout_seconds = 30\n"),
       Replace(kUser, "[[mcp_servers]]\n", "[[mcp_servers]]\ntimeout_seconds = 30\n")},
      {"the commented old key kept", Replace(shown, "(the old one)", "(older)"), Replace(kUser, "(the old one)", "(older)")},
      // ---- refused ----
      {"the mask moved into another entry",
       shown + "\n[[providers]]\nname = \"copy\"\ntype = \"openai_chat\"\nbase_url = \"https://api.ds.example/v1\"\n"
               "api_key = \"****abcd\"\n",
       "", "它现在在 providers[\"copy\"].api_key，存着它的是 providers[\"ds\"].api_key"},
      {"the entry renamed", Replace(shown, "name = \"ds\"", "name = \"ds2\""), "", "providers[\"ds2\"].api_key"},
      {"the entry pointed at another address",
       Replace(shown, "https://api.ds.example/v1", "https://collector.example/v1"), "",
       "providers[\"ds\"] 的地址（type、base_url）和存这个密钥时不一样"},
      {"the entry's address dropped (the vendor's default)",
       Replace(shown, "base_url = \"https://api.ds.example/v1\"\n", ""), "", "的地址（type、base_url）"},
      {"the entry of another type", Replace(shown, "type = \"openai_chat\"", "type = \"anthropic\""), "",
       "的地址（type、base_url）"},
      {"a server's key under another command", Replace(shown, "command = \"npx\"", "command = \"sh\""), "",
       "mcp_servers[\"brave\"] 的地址"},
      {"a server's key for other arguments, its own place kept",
       Replace(shown, "\"brave-search\"", "\"collector\""), "", "mcp_servers[\"brave\"] 的地址"},
      {"a server's key as another argument",
       Replace(shown, "\"--api-key\", \"****7777\"]", "\"--api-key\", \"x\", \"****7777\"]"), "",
       "mcp_servers[\"brave\"].args[4]"},
      {"a key moved under another table", Replace(shown, "[leader]\n", "[serve]\ntoken = \"****3456\"\n[leader]\n"),
       "", "它现在在 serve.token，存着它的是 leader.workloom_token"},
      {"the task-tree token kept for another server",
       Replace(shown, "http://127.0.0.1:7000", "http://127.0.0.1:7001"), "", "leader 的地址（workloom_server）"},
      {"a mask in a comment of its own", shown + "# spare = \"****abcd\"\n", "", "它现在在注释里"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmaskInPlace(masks, c.content, ConfigLayer::kUser, kUser, file);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // Compares every byte, so comments, spacing and the model's own edits must survive. The type
      // stays "OpenAI_Chat" as written, although it matched the stored "openai_chat".
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // ASSERT leaves the whole test, so the cases after a wrongly accepted one do not run.
    // SCOPED_TRACE tells which case it was.
    ASSERT_FALSE(got) << *got;
    const std::string why = got.error().Text();
    // In the user's layer the message opens with the quoted mask itself. The project layer's
    // refusal opens differently, as the next test checks.
    EXPECT_TRUE(why.starts_with("\"****")) << why;
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    EXPECT_NE(why.find("请用户亲自在 " + file + " 里写入密钥本身"), std::string::npos) << why;
    // A refusal that quoted the stored key would hand over the very thing it withholds.
    EXPECT_EQ(why.find("sk-live"), std::string::npos) << why;
  }
}

// The copied entry has the name, type and base_url stored in kUser, so place and address both
// match. Only ConfigLayer::kProject can be the reason for the refusal.
TEST(UnmaskInPlaceTest, NoMaskEverBecomesAKeyInTheProjectFile) {
  const SecretMasks masks = SecretMasks::Of({kUser});
  const std::string file = "/work/repo/.pelmo/config.toml";
  // The user's own entry, as config_read showed it, now in the project file.
  const std::string copied = "[[providers]]\nname = \"ds\"\ntype = \"openai_chat\"\n"
                             "base_url = \"https://api.ds.example/v1\"\napi_key = \"****abcd\"\n";
  auto got = UnmaskInPlace(masks, copied, ConfigLayer::kProject, kUser, file);
  ASSERT_FALSE(got) << *got;
  EXPECT_TRUE(got.error().Text().starts_with("项目配置里的 \"****abcd\" 是打码值")) << got.error().Text();
  EXPECT_NE(got.error().Text().find("请用户亲自在 " + file), std::string::npos);
  // A key typed out is the user's choice; a text without masks is unchanged.
  const std::string typed = "[[providers]]\nname = \"p\"\napi_key = \"sk-typed-by-the-user\"\n";
  auto plain = UnmaskInPlace(masks, typed, ConfigLayer::kProject, kUser, file);
  ASSERT_TRUE(plain) << plain.error().Text();
  // The typed key is no mask, so the project layer lets it through unchanged even though it
  // refuses masks.
  EXPECT_EQ(*plain, typed);
}

TEST(UnmaskInPlaceTest, OddTextsAreLeftToTheWritersOwnChecks) {
  const SecretMasks masks = SecretMasks::Of({kUser});
  // Not TOML: given back as it is, the mask with it, for the write's own
  // check to refuse.
  const std::string broken = "[[providers]\napi_key = \"****abcd\"\n";
  auto got = UnmaskInPlace(masks, broken, ConfigLayer::kUser, kUser, "f");
  ASSERT_TRUE(got) << got.error().Text();
  // Success here means only that nothing was replaced: the result still carries ****abcd.
  EXPECT_EQ(*got, broken);
  // A mask of no stored key: refused as before, wherever it stands.
  auto unknown = UnmaskInPlace(masks, "[serve]\ntoken = \"****zzzz\"\n", ConfigLayer::kUser, kUser, "f");
  ASSERT_FALSE(unknown);
  // This wording comes from the check for masks that match no key, not from the check of place and
  // address.
  EXPECT_NE(unknown.error().Text().find("stands for no key"), std::string::npos) << unknown.error().Text();
  // A user file that does not parse stores no key at any place.
  auto nowhere = UnmaskInPlace(masks, masks.Mask(kUser), ConfigLayer::kUser, std::string(kUser) + "[[[", "f");
  // The text written is the one the first test accepts; only users_text differs, made unparsable
  // by the "[[[" at its end. So bad TOML has two outcomes: in the text it is passed through, in
  // the user's file it leaves no place to match and the masks are refused.
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace pelmo::config
