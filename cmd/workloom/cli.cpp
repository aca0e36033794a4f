/*
 * Turns a command line into one request to the task service and prints the answer; the serve verb
 * is handed to Serve instead. Main drives the stages in order: ParseArgs checks the words against
 * the Verbs table, ServerBase settles the address, BuildCall makes method, path and body, a token
 * is looked up, Send performs the request, and DataText or DataOf with PrintText writes the
 * result. The stages lean on each other: BuildCall indexes the arguments without counting them
 * because ParseArgs already has. Errors travel up as results to Main, which returns 2 for a
 * failure before sending and 1 for one after.
 */
#include "cmd/workloom/cli.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/workloom/serve.h"
#include "pkg/workloom/workloom.h"
#include "pkg/httpclient/client.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/platform/env.h"
#include "pkg/platform/links.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::workloomd {

namespace {

using Json = nlohmann::ordered_json;

// These are accepted before the verb as well as after it. A verb's own options are known to
// ParseArgs once it has met the verb, so "--server URL create x" parses while "--desc t create x"
// is refused.
const std::set<std::string, std::less<>> kCommonOptions = {"token", "token-file", "server", "format"};

// The options of each verb beside the common ones, and how many arguments
// it takes.
struct VerbSpec {
  std::set<std::string, std::less<>> options;
  // The upper bound on arguments, and the lower one too unless --fields-file is given. Keep
  // text_args no larger than this: ParseArgs subtracts the two as unsigned numbers, and a negative
  // result would wrap to a huge minimum.
  size_t args;
  std::string_view usage;
  // The last arguments that are texts (create's NAME, status's WORD): with
  // --fields-file they may come from the file instead.
  size_t text_args = 0;
  // The keys --fields-file may hold, as the service's request body names
  // them.
  std::set<std::string, std::less<>> fields{};
};

// Built on the first call and not freed, so the pointers and references that ParseArgs and
// FieldsOf take into it stay good until the program ends. An entry here is enough for a new verb
// to parse and to appear in the usage, but BuildCall needs a branch of its own for it: its last
// else treats whatever verb remains as show.
const std::map<std::string, VerbSpec, std::less<>>& Verbs() {
  static const auto* verbs = new std::map<std::string, VerbSpec, std::less<>>{
      {"create",
       {{"parent", "desc", "status", "extra", "extra-json", "fields-file"},
        1,
        "create NAME [--parent ID] [--desc TEXT] [--status WORD] [--extra K=V[,K=V...]] [--extra-json OBJECT] "
        "[--fields-file FILE]",
        1,
        {"name", "description", "status", "extra"}}},
      {"update",
       {{"name", "desc", "status", "summary", "summary-file", "extra", "extra-json", "note", "fields-file"},
        1,
        "update ID [--name TEXT] [--desc TEXT] [--status WORD] [--summary TEXT | --summary-file FILE] "
        "[--extra K=V[,K=V...]] [--extra-json OBJECT] [--note TEXT] [--fields-file FILE]",
        0,
        {"name", "description", "status", "summary", "note", "extra"}}},
      {"status",
       {{"note", "fields-file"}, 2, "status ID WORD [--note TEXT] [--fields-file FILE]", 1, {"status", "note"}}},
      {"query",
       {{"node", "depth", "limit", "status", "exclude-status"},
        0,
        "query [--node ID] [--depth N] [--limit N] [--status WORD[,WORD...]] [--exclude-status WORD[,WORD...]]"}},
      {"show", {{}, 1, "show ID"}},
      {"serve", {{"listen", "dir"}, 0, "serve [--listen HOST:PORT] [--dir DIR]"}},
  };
  return *verbs;
}

std::string Usage() {
  std::string out =
      "usage: workloom [--server URL] [--token-file FILE] VERB [options] [--] [arguments]\n"
      "\n"
      "A task tree for leader runs: tasks with statuses, summaries, extra texts and\n"
      "subtree counts, kept by `workloom serve` and changed through it.\n"
      "\n"
      "verbs:\n";
  // The map is ordered by name, so the verbs print alphabetically whatever their order in the
  // table.
  for (const auto& [name, spec] : Verbs()) out += fmt::format("  workloom {}\n", spec.usage);
  out += fmt::format(
      "\n"
      "common options:\n"
      "  --server URL       the service (default {}; plain http only on loopback)\n"
      "  --token-file FILE  the file holding the service's token\n"
      "  --format FMT       json or text (default text)\n"
      "\n"
      "The token: --token-file, else $WORKLOOM_TOKEN, else ~/.workloom/token (which\n"
      "the first `workloom serve` writes, mode 0600, when no token is given; serve\n"
      "reads its token the same way, from <dir>/token with --dir). Avoid --token\n"
      "TOKEN (it comes before $WORKLOOM_TOKEN): every user of this machine sees a\n"
      "program's arguments.\n"
      "\n"
      "Every option takes a value, as the next word or attached (--desc=-x); after\n"
      "\"--\" every word is an argument. Statuses: {}.\n"
      "\n"
      "Every user of this machine can read a program's arguments, texts included.\n"
      "--fields-file FILE (create, update, status) reads the texts instead from FILE,\n"
      "or from standard input for -, as one JSON object with the keys name,\n"
      "description, status, summary, note and extra (an object of strings), those\n"
      "the verb takes. With it, create's NAME and status's WORD may be left out;\n"
      "an option or argument given as well replaces what the file says.\n"
      "A FILE of --fields-file or --summary-file must be yours and writable by no\n"
      "other account, in a folder no other account can write unless it is sticky\n"
      "(as /tmp), and reached through no link of another account's.\n",
      kDefaultServer, StatusWords());
  return out;
}

// The whole text must be the number. "12x" stops from_chars before the end, " 5" and "+5" do not
// start with a digit or minus, and a value past 64 bits comes back as an error code; all are
// refused. "-3" passes, so a caller that needs a positive number checks that itself.
errs::Result<int64_t> ParseNumber(std::string_view what, std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return errs::Fail(errs::Errorf("{}: want a decimal number, got {:?}", what, std::string(text)));
  }
  return v;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes. A space is 0x20: the
// high half gives 2, the low half 0, hence "%20". The comma is kept so that a list such as "a,b"
// goes out as written. The loop variable is unsigned because isalnum is undefined for negative
// values and the shifts need 0 to 255.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ',') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


struct Call {
  std::string method;
  std::string path;  // below the base, query included
  // Without a value, Send sets neither a body nor a Content-Type.
  std::optional<Json> body;
};

struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request; any HTTP status is a reply.
errs::Result<Reply> Send(const std::string& base, const std::string& token, const Call& call) {
  // Built on the first call and shared by later ones, such as the second request that show makes.
  // The 30 seconds apply to each request, not to the whole run.
  static const httpclient::Client client([] {
    httpclient::ClientOptions o;
    o.total_timeout = std::chrono::seconds(30);
    o.max_redirects = 0;  // never carry the token elsewhere
    return o;
  }());
  httpclient::Request req;
  req.method = call.method;
  req.url = base + call.path;
  req.headers.Set("Authorization", "Bearer " + token);
  workloom::GuardLoopbackPeer(req);
  if (call.body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = jsonkit::Dump(*call.body);
  }
  auto resp = client.Do(kit::Context::Background(), req);
  if (!resp) return errs::Fail(resp.error());
  return Reply{resp->status, std::move(resp->body)};
}

// The envelope's data, or its error.
errs::Result<Json> DataOf(const Reply& reply) {
  // A reply that is no envelope, say an HTML error page, is quoted with its HTTP status and cut to
  // 200 bytes so that it cannot flood the terminal.
  auto env = jsonkit::Parse<Json>(reply.body);
  if (!env || !env->is_object() || !env->contains("ok")) {
    std::string body(textutil::TrimSpace(reply.body));
    if (body.size() > 200) body = body.substr(0, 200) + "...";
    return errs::Fail(errs::Errorf("HTTP {}: {}", reply.status, body));
  }
  // An "ok" that is not a boolean counts as a failure. The object is not const here, so asking for
  // a missing "error" adds a null instead of failing, and the message falls back to "failed". The
  // HTTP status is put in front unless it is 200.
  if (!(*env)["ok"].is_boolean() || !(*env)["ok"].get<bool>()) {
    const auto& e = (*env)["error"];
    std::string why = e.is_string() ? e.get<std::string>() : "failed";
    if (reply.status != 200) why = fmt::format("HTTP {}: {}", reply.status, why);
    return errs::Fail(why);
  }
  // A missing "data" comes out as null by the same rule, and PrintText prints nothing for null.
  return std::move((*env)["data"]);
}

// The data of an envelope as JSON text. Our service writes a success as
// {"ok":true,"data":...,"error":""}: then the data is checked and passed on
// as it is, without building the tree of a 1,000-task list only to write it
// out again.
errs::Result<std::string> DataText(const Reply& reply) {
  constexpr std::string_view kHead = R"({"ok":true,"data":)";
  constexpr std::string_view kTail = R"(,"error":""})";
  const std::string_view b = textutil::TrimSpace(reply.body);
  // The length must be strictly greater than 18 + 12 bytes, so head and tail cannot overlap and
  // the data is not empty. For {"ok":true,"data":[],"error":""}, 32 bytes long, the middle is the
  // 2 bytes "[]".
  if (reply.status == 200 && b.size() > kHead.size() + kTail.size() && b.substr(0, kHead.size()) == kHead &&
      b.substr(b.size() - kTail.size()) == kTail) {
    const std::string_view data = b.substr(kHead.size(), b.size() - kHead.size() - kTail.size());
    // Matching ends do not prove that the middle is one value: 1,"x":2 would fit between them as
    // well. Text that is not JSON by itself falls through to the full parse below.
    if (Json::accept(data)) return std::string(data);
  }
  auto data = DataOf(reply);
  if (!data) return errs::Fail(data.error());
  return jsonkit::Dump(*data);
}

std::string TaskLine(const Json& t, int depth) {
  std::string line = fmt::format("{}{} {} [{}]", std::string(2 * depth, ' '), t.value("id", int64_t{0}),
                                 t.value("name", ""), t.value("status", ""));
  // One arm is a temporary, so the result is a copy whose life the reference extends to the end of
  // the function. A task without stats gets an empty object, reads as total 0 and shows no counts.
  const auto& stats = t.contains("stats") ? t["stats"] : Json::object();
  if (stats.value("total", int64_t{0}) > 0) {
    line += fmt::format(" (below: done={} failed={} open={} / total={})", stats.value("done", int64_t{0}),
                        stats.value("failed", int64_t{0}),
                        stats.value("todo", int64_t{0}) + stats.value("in_progress", int64_t{0}) +
                            stats.value("blocked", int64_t{0}),
                        stats.value("total", int64_t{0}));
  }
  return line + "\n";
}

void PrintText(std::FILE* out, const std::string& verb, const Json& data) {
  std::string text;
  if (verb == "query" && data.is_array()) {
    // In tree order, each task indented below its nearest listed ancestor:
    // the rows come in id order, where a later sibling of a parent would
    // otherwise stand between the parent and its children.
    std::unordered_map<int64_t, std::vector<const Json*>> children;
    // All ids are gathered before any row is placed, because a child may come before its parent in
    // the rows. The maps and lists hold pointers into data, which outlives them.
    std::unordered_map<int64_t, bool> listed;
    for (const auto& t : data) listed[t.value("id", int64_t{0})] = true;
    std::vector<const Json*> roots;
    for (const auto& t : data) {
      const int64_t parent = t.value("parent_id", int64_t{0});
      // A row is a root when its parent is not among the rows or is the row itself. Rows 1, 2
      // (parent 1), 3 (parent 1) and 4 (parent 2) print as 1, 2, 4, 3 at depths 0, 1, 2, 1.
      if (parent != t.value("id", int64_t{0}) && listed.count(parent) != 0) {
        children[parent].push_back(&t);
      } else {
        roots.push_back(&t);
      }
    }
    std::unordered_map<int64_t, bool> shown;
    // A lambda cannot name itself, so it receives itself as an argument in order to recurse.
    auto show = [&](auto& self, const Json& t, int depth) -> void {
      const int64_t id = t.value("id", int64_t{0});
      if (shown[id]) return;  // a row listed twice, or a loop in the parents
      shown[id] = true;
      text += TaskLine(t, depth);
      // Asking for the children of a leaf inserts an empty list while outer calls are still
      // looping over theirs. That is sound because unordered_map keeps references to its values
      // valid through a rehash; a container that moves its values would break those loops.
      for (const Json* c : children[id]) self(self, *c, depth + 1);
    };
    for (const Json* r : roots) show(show, *r, 0);
    // Tasks whose parents form a loop among the rows have no root to be
    // reached from; they are shown, not dropped.
    for (const auto& t : data) show(show, t, 0);
  } else if (data.is_object()) {
    text = TaskLine(data, 0);
    if (auto d = data.value("description", ""); !d.empty()) text += fmt::format("  description: {}\n", d);
    if (data.contains("extra") && data["extra"].is_object()) {
      for (const auto& [k, v] : data["extra"].items()) {
        text += fmt::format("  {}: {}\n", k, v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    if (auto s = data.value("summary", ""); !s.empty()) text += fmt::format("  summary: {}\n", s);
    if (data.contains("history") && data["history"].is_array()) {
      for (const auto& h : data["history"]) {
        const std::string from = h["from"].is_string() ? h["from"].get<std::string>() + " -> " : "created ";
        text += fmt::format("  {} {}{}{}\n", h.value("at", ""), from, h.value("to", ""),
                            h.value("note", "").empty() ? "" : "  " + h.value("note", ""));
      }
    }
  }
  std::fputs(text.c_str(), out);
}

// The most an input file may hold: what the service takes in one request.
constexpr size_t kInputFileLimit = 4 << 20;

// The text of an option that names a file (--summary-file, --fields-file):
// the file, or standard input for "-". A text of any size fits here; an
// argument over 128 KiB is refused by the kernel before this program runs.
// The texts become tasks that leader workers act on, so the file must be
// the user's own writing: theirs, writable by no other account, in a folder
// where no other account could have put it (one only they can write, or a
// sticky one such as /tmp), and reached through no link another account
// could have made.
errs::Result<std::string> InputFile(std::string_view option, const std::string& path) {
  std::string data;
  if (path == "-") {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      // A signal that interrupts the read is no error: nothing was consumed, so the read is simply
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errs::Fail(errs::Errorf("{}: read standard input: {}", option, std::strerror(errno)));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Stops an endless input early. At most one buffer, 65536 bytes, is held beyond the limit,
      // and the check at the end turns that into a refusal.
      if (data.size() > kInputFileLimit) break;
    }
  } else {
    // One byte past the limit tells a longer file.
    auto read = platform::RealEnv().ReadBounded(path, {.max_bytes = static_cast<int64_t>(kInputFileLimit) + 1,
                                                       .keep_prefix = true,
                                                       .owned_by_us = true,
                                                       .folders_hold_ours = true});
    if (!read) {
      // These two refusals concern whose file it is, so the message says what to give instead;
      // other read errors are passed on under the option's name.
      if (errs::Is(read.error(), platform::kNotOurs) || errs::Is(read.error(), platform::kForeignLink)) {
        return errs::Fail(errs::Errorf("{}: {} is not taken as yours: {} (give a file of your own that no other "
                                       "account can write, or - for standard input)",
                                       option, path, read.error().Text()));
      }
      return errs::Fail(errs::Error::Wrap(std::string(option), read.error()));
    }
    if (!*read) return errs::Fail(errs::Errorf("{}: no file {}", option, path));
    data = std::move((*read)->data);
  }
  // Settles both ways of reading. Exactly 4194304 bytes pass and one more is refused, so a text
  // that was cut short is not sent as if it were whole.
  if (data.size() > kInputFileLimit) {
    return errs::Fail(errs::Errorf("{}: more than {} bytes", option, kInputFileLimit));
  }
  return data;
}

// The texts --fields-file gives the verb, checked against the keys it
// takes; an empty object without the option.
errs::Result<Json> FieldsOf(const Args& args) {
  if (!args.Has("fields-file")) return Json::object();
  auto text = InputFile("--fields-file", args.Last("fields-file"));
  if (!text) return errs::Fail(text.error());
  auto fields = jsonkit::Parse<Json>(*text);
  if (!fields || !fields->is_object()) return errs::Fail("--fields-file: want one JSON object");
  // ParseArgs has found the verb in this table, so at() has an entry to return. A misspelt key is
  // refused here by name before anything is sent.
  const auto& keys = Verbs().at(args.verb).fields;
  for (const auto& [key, value] : fields->items()) {
    if (keys.count(key) == 0) {
      return errs::Fail(errs::Errorf("--fields-file: {} takes no field {:?} (it takes {})", args.verb, key,
                                     fmt::join(keys, ", ")));
    }
    if (key == "extra") {
      // Starts false for anything but an object, and the loop can only lower it, so an array of
      // strings is refused too. An empty object passes.
      bool strings = value.is_object();
      for (const auto& v : value) strings = strings && v.is_string();
      if (!strings) return errs::Fail("--fields-file: extra: want an object of strings");
    } else if (!value.is_string()) {
      return errs::Fail(errs::Errorf("--fields-file: {}: want a string", key));
    }
  }
  return std::move(*fields);
}

// The extra table: the --fields-file's, with --extra and --extra-json laid
// over it key by key.
errs::Result<Extra> ExtraOf(const Args& args, const Json& fields) {
  // The order of layers is fixed, whatever the order on the command line: file, then --extra, then
  // --extra-json. With {"a":"1","b":"1"} in the file, --extra a=2 and --extra-json {"a":"3"}, the
  // result is a=3, b=1.
  Extra extra;
  if (auto it = fields.find("extra"); it != fields.end()) {
    // The values are taken as strings unchecked because FieldsOf has refused any others.
    for (const auto& [k, v] : it->items()) extra[k] = v.get<std::string>();
  }
  if (args.Has("extra")) {
    auto parsed = ParseExtra(args.options.at("extra"));
    if (!parsed) return parsed;
    for (auto& [k, v] : *parsed) extra[k] = std::move(v);
  }
  if (args.Has("extra-json")) {
    for (const auto& text : args.options.at("extra-json")) {
      auto j = jsonkit::Parse<Json>(text);
      if (!j || !j->is_object()) return errs::Fail("--extra-json: want a JSON object of strings");
      for (const auto& [k, v] : j->items()) {
        if (!v.is_string()) return errs::Fail(errs::Errorf("--extra-json: {}: want a string", k));
        extra[k] = v.get<std::string>();
      }
    }
  }
  return extra;
}

// The request a verb sends.
errs::Result<Call> BuildCall(const Args& args) {
  Call call;
  const auto& verb = args.verb;
  // Standard input can be read to its end once; the second reader would find it empty and send an
  // empty text.
  if (args.Last("fields-file") == "-" && args.Last("summary-file") == "-") {
    return errs::Fail("--fields-file and --summary-file cannot both read standard input");
  }
  auto fields = FieldsOf(args);
  if (!fields) return errs::Fail(fields.error());
  // The file's texts first; what the command line says replaces them.
  Json body = *fields;
  // The file's extra table is taken out of the body because ExtraOf merges it from fields, which
  // stays untouched. The branches for create and update put the merged table back, and leave the
  // key out when it is empty.
  body.erase("extra");
  if (verb == "create") {
    if (!args.positional.empty()) body["name"] = args.positional[0];
    if (!body.contains("name")) return errs::Fail("create: no name (give NAME, or \"name\" in --fields-file)");
    if (args.Has("parent")) {
      auto p = ParseNumber("--parent", args.Last("parent"));
      if (!p) return errs::Fail(p.error());
      body["parent_id"] = *p;
    }
    if (args.Has("desc")) body["description"] = args.Last("desc");
    if (args.Has("status")) body["status"] = args.Last("status");
    auto extra = ExtraOf(args, *fields);
    if (!extra) return errs::Fail(extra.error());
    if (!extra->empty()) body["extra"] = *extra;
    call = {"POST", "/api/tasks", std::move(body)};
    return call;
  }
  if (verb == "query") {
    std::string q;
    // The pairs set the order in the query string, and the number is written back from its parsed
    // value, so it needs no escaping: "--limit 050 --depth 2" gives "?depth=2&limit=50".
    for (const auto& [opt, key] : {std::pair{"node", "node"}, {"depth", "depth"}, {"limit", "limit"}}) {
      if (!args.Has(opt)) continue;
      auto n = ParseNumber(std::string("--") + opt, args.Last(opt));
      if (!n) return errs::Fail(n.error());
      q += fmt::format("{}{}={}", q.empty() ? "?" : "&", key, *n);
    }
    // These values are free text, so they are encoded; a raw "&" or "#" would otherwise end the
    // value early. Note that the option has a dash and the parameter an underscore.
    for (const auto& [opt, key] : {std::pair{"status", "status"}, {"exclude-status", "exclude_status"}}) {
      if (!args.Has(opt)) continue;
      q += fmt::format("{}{}={}", q.empty() ? "?" : "&", key, PercentEncode(args.Last(opt)));
    }
    call = {"GET", "/api/tasks" + q, std::nullopt};
    return call;
  }
  // The verbs that get this far take an ID first, and ParseArgs demands at least that one
  // argument, also for status with --fields-file. Main sends serve elsewhere before calling here;
  // it has no arguments to index.
  auto id = ParseNumber("task id", args.positional[0]);
  if (!id) return errs::Fail(id.error());
  if (*id <= 0) return errs::Fail("task id: want a number above 0");
  const std::string task_path = fmt::format("/api/tasks/{}", *id);
  if (verb == "update") {
    for (const auto& [opt, key] :
         {std::pair{"name", "name"}, {"desc", "description"}, {"status", "status"}, {"summary", "summary"},
          {"note", "note"}}) {
      if (args.Has(opt)) body[key] = args.Last(opt);
    }
    // Written last, so it replaces both --summary and a summary from --fields-file.
    if (args.Has("summary-file")) {
      auto summary = InputFile("--summary-file", args.Last("summary-file"));
      if (!summary) return errs::Fail(summary.error());
      body["summary"] = std::move(*summary);
    }
    auto extra = ExtraOf(args, *fields);
    if (!extra) return errs::Fail(extra.error());
    if (!extra->empty()) body["extra"] = *extra;
    call = {"PATCH", task_path, std::move(body)};
  } else if (verb == "status") {
    if (args.positional.size() > 1) body["status"] = args.positional[1];
    if (!body.contains("status")) {
      return errs::Fail("status: no status word (give WORD, or \"status\" in --fields-file)");
    }
    if (args.Has("note")) body["note"] = args.Last("note");
    call = {"POST", task_path + "/status", std::move(body)};
  } else {  // show
    // Main cuts this path at its last slash to build the history request, so a change of its shape
    // must be made there too.
    call = {"GET", task_path + "/detail", std::nullopt};
  }
  return call;
}

}  // namespace

// A repeated option keeps all its values in order and the last one wins here. ExtraOf reads the
// full lists instead, because --extra and --extra-json add up.
std::string Args::Last(const std::string& name, std::string def) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return def;
  return it->second.back();
}

errs::Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args out;
  const VerbSpec* spec = nullptr;
  bool only_args = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" is an argument, and so is any word after "--", which lets a task name begin with
    // a dash.
    const bool is_option = !only_args && a.size() > 1 && a[0] == '-';
    if (!is_option) {
      if (out.verb.empty()) {
        auto it = Verbs().find(a);
        if (it == Verbs().end()) return errs::Fail(errs::Errorf("unknown verb {:?}", a));
        out.verb = a;
        spec = &it->second;
      } else {
        out.positional.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      if (out.verb.empty()) return errs::Fail("a verb must come before \"--\"");
      only_args = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    if (a.size() < 3 || a[1] != '-') return errs::Fail(errs::Errorf("unknown option {:?}", a));
    // The cut is at the first "=", so "--extra=k=v" gives the name "extra" and the value "k=v".
    // For "--desc=-x" the "=" is at 6, which leaves the 4 letters of "desc" after the two dashes.
    const size_t eq = a.find('=');
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const bool known = kCommonOptions.count(name) > 0 || (spec && spec->options.count(name) > 0);
    if (!known) {
      return errs::Fail(out.verb.empty() ? errs::Errorf("unknown option {:?}", "--" + name)
                                         : errs::Errorf("{} takes no option {:?}", out.verb, "--" + name));
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      // The next word whole, even "-x" or "--": it was written as this
      // option's value.
      value = argv[++i];
    } else {
      return errs::Fail(errs::Errorf("option {:?} needs a value", "--" + name));
    }
    out.options[name].push_back(std::move(value));
  }
  // Comes before the checks on verb and argument count, so "create --help" works without a NAME.
  // An unknown option met earlier or later in the words is still an error.
  if (out.help) return out;
  if (out.verb.empty()) return errs::Fail("no verb given");
  // The texts among the arguments may come from --fields-file instead.
  const size_t least = spec->args - (out.Has("fields-file") ? spec->text_args : 0);
  // The verb is known here, so spec is set. For status with --fields-file, 2 - 1 leaves a minimum
  // of 1 and the message says "1 or 2"; without the file both bounds are 2.
  if (out.positional.size() < least || out.positional.size() > spec->args) {
    const std::string takes = least == spec->args ? std::to_string(least)
                                                  : fmt::format("{} or {}", least, spec->args);
    return errs::Fail(errs::Errorf("{} takes {} argument{}, got {} (usage: workloom {})", out.verb, takes,
                                   spec->args == 1 ? "" : "s", out.positional.size(), spec->usage));
  }
  if (auto f = out.Last("format", "text"); f != "json" && f != "text") {
    return errs::Fail(errs::Errorf("--format: want json or text, got {:?}", f));
  }
  return out;
}

// A comma separates pairs, but a piece without "=" belongs to the value before it:
// "tags=a,b,owner=x" gives tags "a,b" and owner "x". A value holding a comma and later an "=" is
// therefore split into two keys; --extra-json can carry such a text. A key given twice keeps its
// last value.
errs::Result<Extra> ParseExtra(const std::vector<std::string>& values) {
  Extra out;
  for (const auto& value : values) {
    std::string_view rest = value;
    // Reset for each option value, so a stray piece at the start of one --extra is an error and is
    // not joined to the previous option's text.
    std::string* last = nullptr;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (!last) return errs::Fail(errs::Errorf("--extra: want KEY=VALUE, got {:?}", value));
        *last += ',';
        *last += piece;
      } else {
        const std::string key(textutil::TrimSpace(piece.substr(0, eq)));
        if (key.empty()) return errs::Fail(errs::Errorf("--extra: empty key in {:?}", value));
        // The pointer is renewed at each new key, so none into an older entry is used after the
        // table has grown. The key is trimmed but the value is not: "k = v" stores " v" under "k".
        last = &(out[key] = std::string(piece.substr(eq + 1)));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

errs::Result<std::string> ServerBase(std::string_view server) {
  std::string base(textutil::TrimSpace(server));
  if (base.empty()) base = kDefaultServer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return errs::Fail(errs::Errorf("server {:?}: want http:// or https://", base));
  const std::string scheme = base.substr(0, scheme_end);
  if (scheme == "https") return base;
  if (scheme != "http") return errs::Fail(errs::Errorf("server {:?}: want http:// or https://", base));
  // The client's own check: a host hidden behind user information, "?" or
  // "#" is not taken for the loopback one.
  if (!workloom::IsLoopbackURL(base)) {
    return errs::Fail(errs::Errorf(
        "server {:?} is not on this machine and not https: the token would cross the network in the clear", base));
  }
  return base;
}

int Main(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  auto args = ParseArgs(argv);
  if (!args) {
    std::fprintf(err, "workloom: %s\n(workloom --help lists the verbs)\n", args.error().Text().c_str());
    return 2;
  }
  if (args->help) {
    std::fputs(Usage().c_str(), out);
    return 0;
  }
  if (args->verb == "serve") return Serve(*args, out, err);

  auto base = ServerBase(args->Last("server"));
  if (!base) {
    std::fprintf(err, "workloom: %s\n", base.error().Text().c_str());
    return 2;
  }
  // Built before the token is looked up, so a bad number or an unreadable input file ends the run
  // with nothing sent.
  auto call = BuildCall(*args);
  if (!call) {
    std::fprintf(err, "workloom: %s\n", call.error().Text().c_str());
    return 2;
  }
  auto given = GivenToken(*args, err);
  if (!given) {
    std::fprintf(err, "workloom: %s\n", given.error().Text().c_str());
    return 2;
  }
  std::string token;
  // A token given explicitly goes before the one in the default data directory. If neither is
  // there the token stays empty and the request is sent all the same.
  if (*given) {
    token = (*given)->token;
  } else if (auto file = ReadTokenFile(DefaultDataDir() + "/token")) {
    token = *file;
  }
  auto reply = Send(*base, token, *call);
  if (!reply) {
    std::fprintf(err, "workloom: %s\n", reply.error().Text().c_str());
    return 1;
  }
  if (args->Last("format", "text") == "json") {
    auto text = DataText(*reply);
    if (!text) {
      std::fprintf(err, "workloom: %s\n", text.error().Text().c_str());
      return 1;
    }
    std::fwrite(text->data(), 1, text->size(), out);
    std::fputc('\n', out);
  } else {
    auto data = DataOf(*reply);
    if (!data) {
      std::fprintf(err, "workloom: %s\n", data.error().Text().c_str());
      return 1;
    }
    // Turns "/api/tasks/7/detail" into "/api/tasks/7/history" for a second request. If that one
    // fails the task is still printed, without its history, and the exit code stays 0. JSON output
    // does not come this way and has no history added.
    if (args->verb == "show") {
      // The history of a task is for people reading it.
      auto history = Send(*base, token, {"GET", call->path.substr(0, call->path.rfind('/')) + "/history", std::nullopt});
      if (history) {
        if (auto h = DataOf(*history)) (*data)["history"] = std::move(*h);
      }
    }
    PrintText(out, args->verb, *data);
  }
  std::fflush(out);
  return 0;
}

}  // namespace pelmo::workloomd
