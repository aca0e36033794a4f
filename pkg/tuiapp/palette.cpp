/*
 * Works out which rows the palette offers for the current input and draws them. CompleteSlashInput
 * splits the input at the first blank or tab: without one it filters the command catalog, after
 * one it parses the argument and takes fixed rows or those of a dynamic source.
 * NewSlashCompletionSource builds the dynamic sources, and CompletionCache wraps them so that a
 * list once read is reused until Reset. VisibleSuggestionWindow picks the rows that fit and
 * RenderPalette draws them. An empty Completion means there is nothing to offer; an error comes
 * only from a dynamic source.
 */
#include "pkg/tuiapp/palette.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "pkg/agentprofile/agentprofile.h"
#include "pkg/compose/session.h"
#include "pkg/config/config.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/slash/slash.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tuiapp/cells.h"
#include "pkg/tuiapp/layout.h"

namespace pelmo::tuiapp {

namespace {

// Fixed rows: name, description, value (empty: the name), submits.
struct Row {
  const char* name;
  const char* desc;
  // Must not be null, as Rows reads its first character. "primary (bypass)" has "primary-bypass"
  // here, so it shows one text and inserts the other.
  const char* value;
  bool submit;
};

// Leaves Insert empty; WithInsert fills it once the command is known.
SuggestionList Rows(std::initializer_list<Row> rows) {
  SuggestionList out;
  for (const auto& r : rows) {
    PaletteSuggestion s;
    s.Name = r.name;
    s.Description = r.desc;
    s.Value = r.value[0] != '\0' ? r.value : r.name;
    s.SubmitOnEnter = r.submit;
    out.push_back(std::move(s));
  }
  return out;
}

SuggestionList Cut(SuggestionList rows, int limit) {
  // Checked before the cast below, which would turn a negative limit into a huge size.
  if (limit <= 0) return {};
  if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  return rows;
}

// Insert of fixed-row palettes: the command, the value and a blank.
SuggestionList WithInsert(SuggestionList rows, const std::string& prefix) {
  // "/mode " and "plan" give "/mode plan ". The trailing blank marks the word as finished, so the
  // next completion moves on to the nested rows or offers nothing.
  for (auto& r : rows) r.Insert = prefix + r.Value + " ";
  return rows;
}

// Overrides the flag of each row, so it also serves dynamic rows, whose sources do not set it.
SuggestionList AllSubmit(SuggestionList rows) {
  for (auto& r : rows) r.SubmitOnEnter = true;
  return rows;
}

// Offers rows for a command's first argument while it is absent or still being typed: "/mode "
// gives them all, "/mode pl" those matching "pl", and "/mode plan " nothing, as the word is
// finished.
std::optional<Completion> Single(const std::string& title, const std::string& scope, const SuggestionList& rows,
                                 const ArgumentState& st, int limit) {
  if (st.fields.empty()) return Completion{title, scope, Cut(rows, limit)};
  if (st.fields.size() == 1 && !st.complete) {
    return Completion{title, scope, FilterPaletteSuggestions(rows, st.fields[0], limit)};
  }
  return std::nullopt;
}

// The same condition as in Single, asked beforehand so that a dynamic source is not read for a
// result that would be dropped. Keep the two in step.
bool SingleWouldShow(const ArgumentState& st) { return st.fields.empty() || (st.fields.size() == 1 && !st.complete); }

// cmd keeps its slash, so the scope reads "arg:/loop:subcommand".
std::optional<Completion> Sub(const std::string& cmd, const std::string& title, const ArgumentState& st, int limit,
                              SuggestionList rows) {
  return Single(title, "arg:" + cmd + ":subcommand", WithInsert(std::move(rows), cmd + " "), st, limit);
}

// True once sub is finished by a blank, or while the word after it is being typed. "/loop clear"
// without a blank is still the subcommand stage; "/loop clear " and "/loop CLEAR al" are the
// nested one.
bool NestedWouldShow(const std::string& sub, const ArgumentState& st) {
  if (st.fields.size() == 1 && st.complete) return textutil::EqualFold(st.fields[0], sub);
  if (st.fields.size() == 2 && !st.complete) return textutil::EqualFold(st.fields[0], sub);
  return false;
}

std::optional<Completion> Nested(const std::string& cmd, const std::string& sub, const std::string& title,
                                 SuggestionList rows, const ArgumentState& st, int limit) {
  if (!NestedWouldShow(sub, st)) return std::nullopt;
  // Uses the caller's spelling of sub, not the typed one: "/loop CLEAR " still inserts "/loop
  // clear all ".
  rows = WithInsert(std::move(rows), cmd + " " + sub + " ");
  std::string scope = "arg:" + cmd + ":" + sub;
  if (st.fields.size() == 1) return Completion{title, scope, Cut(std::move(rows), limit)};
  return Completion{title, scope, FilterPaletteSuggestions(rows, st.fields[1], limit)};
}

// An unset source counts as an empty list, so the palette has no rows and no error is shown.
errs::Result<SuggestionList> Call(const DynamicCompletion& f, const repl::SessionInfo& s) {
  if (!f) return SuggestionList{};
  return f(s);
}

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // tm_mon counts from 0, hence the + 1. The year is left out: "03-07 09:05".
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace

// complete tells "show " from "show": both give the one field, but only the first has ended it.
// Blanks alone give no fields and complete set, which Single still treats as an absent argument
// because it tests the fields first.
ArgumentState ParseArgumentState(std::string_view args) {
  ArgumentState st;
  st.fields = textutil::Fields(args);
  if (!args.empty()) {
    auto last = textutil::DecodeLastRune(args);
    st.complete = textutil::IsSpace(last.rune);
  }
  return st;
}

// Ranks exact matches before prefix matches before matches elsewhere, and keeps the given order
// within each group. An empty query puts all rows into the prefix group, so they come back in
// their own order, cut to the limit.
SuggestionList FilterPaletteSuggestions(const SuggestionList& rows, std::string_view query, int limit) {
  if (limit <= 0) return {};
  const std::string q = textutil::ToLower(textutil::TrimSpace(query));
  // Descriptions and search text are matched without the query's leading slash, so "/mod" looks
  // for "mod" there. A lone "/" leaves this empty, and the check below keeps it from matching
  // every description.
  const std::string q2 = !q.empty() && q[0] == '/' ? q.substr(1) : q;
  SuggestionList exact, prefix, contains;
  for (const auto& r : rows) {
    const std::string name = textutil::ToLower(r.Name), value = textutil::ToLower(r.Value);
    if (!q.empty() && (name == q || value == q)) {
      exact.push_back(r);
    } else if (q.empty() || name.starts_with(q) || value.starts_with(q)) {
      prefix.push_back(r);
    } else if (name.find(q) != std::string::npos || value.find(q) != std::string::npos ||
               (!q2.empty() && (textutil::ToLower(r.Description).find(q2) != std::string::npos ||
                                textutil::ToLower(r.Search).find(q2) != std::string::npos))) {
      contains.push_back(r);
    }
  }
  SuggestionList out = std::move(exact);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), contains.begin(), contains.end());
  return Cut(std::move(out), limit);
}

errs::Result<Completion> CompleteSlashInput(std::string_view input, const SlashCompletionSource& source, int limit,
                                            const repl::SessionInfo& session) {
  if (limit <= 0 || input.find_first_of("\r\n") != std::string_view::npos) return Completion{};
  size_t lead = 0;
  while (lead < input.size()) {
    auto d = textutil::DecodeRune(input.substr(lead));
    if (!textutil::IsSpace(d.rune)) break;
    // Steps at least one byte, so the loop moves on even if a decode reports no width.
    lead += d.width == 0 ? 1 : d.width;
  }
  std::string_view rest = input.substr(lead);
  if (rest.empty() || rest[0] != '/') return Completion{};
  size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) {
    SuggestionList rows;
    for (const auto& e : slash::Catalog()) {
      PaletteSuggestion s;
      // Name and value are the catalog name as it stands, and the query passed below keeps its
      // slash, so "/mo" is compared with names such as "/mode".
      s.Name = s.Value = e.name;
      s.Description = e.description;
      s.Insert = e.name + " ";
      rows.push_back(std::move(s));
    }
    return Completion{"命令", "command", FilterPaletteSuggestions(rows, rest, limit)};
  }
  // In lower case, so "/MODE pl" finds its branch too, and rows built from cmd insert the
  // lower-case command.
  const std::string cmd = textutil::ToLower(rest.substr(0, gap));
  const ArgumentState st = ParseArgumentState(rest.substr(gap + 1));
  // Stays empty for a command with no branch below, which ends as an empty Completion.
  std::optional<Completion> c;

  if (cmd == "/mode") {
    c = Single("工作模式", "arg:mode",
               WithInsert(Rows({{"primary", "主 Agent · 完整工具", "", true},
                                {"primary (bypass)", "主 Agent · 跳过逐项权限弹窗", "primary-bypass", true},
                                {"worker", "Worker · 精简执行", "", true},
                                {"plan", "规划模式 · 先产出计划", "", true}}),
                          cmd + " "),
               st, limit);
  } else if (cmd == "/effort") {
    c = Single("思考等级", "arg:effort",
               WithInsert(AllSubmit(Rows({{"low", "低", "", true},
                                          {"medium", "中", "", true},
                                          {"high", "高", "", true},
                                          {"xhigh", "超高", "", true},
                                          {"max", "最大", "", true},
                                          {"off", "关闭思考", "", true}})),
                          cmd + " "),
               st, limit);
  } else if (cmd == "/model" || cmd == "/models") {
    if (SingleWouldShow(st)) {
      auto rows = Call(source.models, session);
      if (!rows) return errs::Fail(rows.error());
      // Inserts "/model " for "/models" too, so picking a row rewrites the alias.
      c = Single("可用模型", "arg:model", WithInsert(AllSubmit(std::move(*rows)), "/model "), st, limit);
    }
  } else if (cmd == "/resume" || cmd == "/load" || cmd == "/sessions") {
    if (SingleWouldShow(st)) {
      auto rows = Call(source.sessions, session);
      if (!rows) return errs::Fail(rows.error());
      // "/load" and "/sessions" rows insert "/resume " as well.
      c = Single("历史会话", "arg:sessions", WithInsert(AllSubmit(std::move(*rows)), "/resume "), st, limit);
    }
  } else if (cmd == "/agent") {
    // The subcommand is checked before the agents are read. "/agent show" without a blank passes
    // this test but not NestedWouldShow, so it falls to Sub below and is matched as a subcommand.
    if (!st.fields.empty() && (textutil::EqualFold(st.fields[0], "show") || textutil::EqualFold(st.fields[0], "use"))) {
      std::string sub = textutil::ToLower(st.fields[0]);
      if (NestedWouldShow(sub, st)) {
        auto rows = Call(source.agents, session);
        if (!rows) return errs::Fail(rows.error());
        c = Nested(cmd, sub, "Agent Profile", AllSubmit(std::move(*rows)), st, limit);
      }
    }
    if (!c) {
      c = Sub(cmd, "Agent 操作", st, limit,
              Rows({{"list", "列出全部 Profile", "", true},
                    {"show", "查看 Profile 详情", "", false},
                    {"use", "切换 Profile，保留历史", "", false}}));
    }
  } else if (cmd == "/loop") {
    // Nested needs a finished first word and Sub an absent or unfinished one, so at most one of
    // them answers. The !c checks keep a later call from replacing a result with nothing.
    c = Nested(cmd, "clear", "清理确认", Rows({{"all", "删除全部循环任务", "", true}}), st, limit);
    if (!c) c = Sub(cmd, "循环任务操作", st, limit, Rows({{"stop", "停止指定循环任务", "", false}, {"clear", "清空循环任务", "", false}}));
  } else if (cmd == "/schedule") {
    c = Nested(cmd, "list", "计划任务范围", Rows({{"all", "包含已停用任务", "", true}}), st, limit);
    if (!c) c = Nested(cmd, "add", "计划任务类型", Rows({{"once", "单次任务", "", false}}), st, limit);
    if (!c) c = Nested(cmd, "clear", "清理确认", Rows({{"all", "删除全部计划任务", "", true}}), st, limit);
    if (!c) {
      c = Sub(cmd, "计划任务操作", st, limit,
              Rows({{"list", "列出计划任务", "", false},
                    {"add", "新增周期或单次任务", "", false},
                    {"del", "删除任务", "", false},
                    {"run", "立即执行任务", "", false},
                    {"disable", "停用任务", "", false},
                    {"enable", "启用任务", "", false},
                    {"clear", "清空任务", "", false}}));
    }
  } else if (cmd == "/memory") {
    c = Nested(cmd, "list", "记忆范围",
               AllSubmit(Rows({{"user", "用户层", "", true},
                               {"project", "项目层", "", true},
                               {"expired", "已过期", "", true},
                               {"recent", "最近条目", "", true}})),
               st, limit);
    if (!c && NestedWouldShow("reextract", st)) {
      SuggestionList rows = Rows({{"--all", "重提取全部历史会话", "", true}});
      auto sessions = Call(source.sessions, session);
      if (!sessions) return errs::Fail(sessions.error());
      // "--all" stands first and the filter keeps the order within a group, so it leads the list
      // until a query ranks a session higher.
      rows.insert(rows.end(), sessions->begin(), sessions->end());
      c = Nested(cmd, "reextract", "重提取范围", AllSubmit(std::move(rows)), st, limit);
    }
    if (!c) {
      c = Sub(cmd, "记忆操作", st, limit,
              Rows({{"stats", "统计与存储路径", "", true},
                    {"list", "列出记忆", "", false},
                    {"show", "查看指定记忆", "", false},
                    {"delete", "删除指定记忆", "", false},
                    {"clean", "清理过期记忆", "", true},
                    {"templates", "列出提取模板", "", true},
                    {"reextract", "从历史会话重新提取", "", false}}));
    }
  } else if (cmd == "/profile") {
    c = Sub(cmd, "画像操作", st, limit,
            AllSubmit(Rows({{"basic", "查看基础画像", "", true},
                            {"rules", "查看规则画像", "", true},
                            {"relations", "查看关系画像", "", true},
                            {"profile", "查看综合画像", "", true},
                            {"resynth", "重新生成全部画像", "", true}})));
  } else if (cmd == "/dashboard" || cmd == "/show_think" || cmd == "/show_tools") {
    c = Single("开关", "arg:" + cmd, WithInsert(Rows({{"on", "开启", "", true}, {"off", "关闭", "", true}}), cmd + " "),
               st, limit);
  }
  // A completion left without rows loses its title and scope too, so no match looks the same as no
  // palette.
  if (!c || c->rows.empty()) return Completion{};
  return *c;
}

SlashCompletionSource NewSlashCompletionSource(const config::Config* cfg, std::string cwd) {
  SlashCompletionSource src;
  // Holds the bare pointer: cfg must outlive the returned source, while cwd is copied into the
  // other two. A null cfg gives no models.
  src.models = [cfg](const repl::SessionInfo& s) -> errs::Result<SuggestionList> {
    SuggestionList out;
    if (cfg == nullptr) return out;
    for (const auto& e : cfg->VisibleModels()) {
      std::string label = e.provider_label.empty() ? e.provider : e.provider_label;
      PaletteSuggestion r;
      r.Name = label + "/" + e.name;
      // The label is for display; what gets inserted is built from the provider's own id.
      r.Value = e.provider + "/" + e.name;
      r.Description = label != e.provider ? e.provider + " · " + e.type : e.type;
      // With no provider in the session the name alone decides, so models of the same name under
      // two providers are both marked as current.
      if (e.name == s.Model && (s.Provider.empty() || s.Provider == e.provider)) r.Description = "当前 · " + r.Description;
      r.Search = r.Value + " " + e.name + " " + label;
      out.push_back(std::move(r));
    }
    return out;
  };
  src.agents = [cwd](const repl::SessionInfo& s) -> errs::Result<SuggestionList> {
    SuggestionList out;
    for (const auto& p : agentprofile::List("", "", cwd)) {
      PaletteSuggestion r;
      r.Name = r.Value = p.id;
      r.Description = p.name;
      if (!p.description.empty()) r.Description += " · " + p.description;
      // A session without an agent id counts as using "default".
      if (p.id == s.AgentID || (s.AgentID.empty() && p.id == "default")) r.Description = "当前 · " + r.Description;
      r.Search = p.name + " " + p.description;
      out.push_back(std::move(r));
    }
    return out;
  };
  src.sessions = [cwd](const repl::SessionInfo& s) -> errs::Result<SuggestionList> {
    // The store is opened and listed on every call; CompletionCache is what keeps typing from
    // repeating that.
    auto store = compose::OpenSessionStore();
    auto list = store->List(cwd);
    if (!list) return errs::Fail(errs::Error::Wrap("读取历史会话", list.error()));
    SuggestionList out;
    for (const auto& sum : *list) {
      const auto& m = sum.meta;
      // The label falls back from the title to the first user message and then to a fixed text, so
      // a row is not left without one.
      std::string t(textutil::TrimSpace(m.title));
      if (t.empty()) t = std::string(textutil::TrimSpace(m.first_user_message));
      if (t.empty()) t = "空会话";
      PaletteSuggestion r;
      r.Name = r.Value = m.session_id;
      r.Description = fmt::format("{} · {} 条消息", t, sum.message_count);
      // A default time means no update time is known, so no stamp is added.
      if (m.updated_at != session::Time{}) r.Description += " · " + LocalStamp(m.updated_at);
      if (m.session_id == s.SessionID) r.Description = "当前 · " + r.Description;
      r.Search = t + " " + m.model + " " + m.agent_id;
      out.push_back(std::move(r));
    }
    return out;
  };
  return src;
}

CompletionCache::CompletionCache(SlashCompletionSource inner) : inner_(std::move(inner)) {}

// The returned function holds this and a pointer to a member, so the cache must neither move nor
// die while a source made by it is in use. An unset source stays unset.
DynamicCompletion CompletionCache::Wrap(DynamicCompletion inner, std::optional<SuggestionList>* slot) {
  if (!inner) return {};
  return [this, inner, slot](const repl::SessionInfo& s) -> errs::Result<SuggestionList> {
    // A kept list ignores s: the mark on the current row is that of the session at the first read,
    // until Reset.
    if (*slot) return **slot;
    // Counts failed reads too. A failure is not stored, so the next call tries the source again.
    ++reads_;
    auto rows = inner(s);
    if (rows) *slot = *rows;
    return rows;
  };
}

SlashCompletionSource CompletionCache::Source() {
  return {Wrap(inner_.models, &models_), Wrap(inner_.agents, &agents_), Wrap(inner_.sessions, &sessions_)};
}

void CompletionCache::Reset() {
  models_.reset();
  agents_.reset();
  sessions_.reset();
}

// Scrolls just far enough to keep the selected row last in view: with 10 rows, room for 4 and row
// 6 selected, start is 6 - 4 + 1 = 3 and rows 3 to 6 show.
PaletteWindow VisibleSuggestionWindow(size_t rows, int selected, int height, int input_height) {
  if (rows == 0) return {};
  int shown = PaletteRoom(height, input_height);
  if (shown <= 0) return {};
  size_t n = static_cast<size_t>(shown);
  size_t start = selected < shown ? 0 : static_cast<size_t>(selected - shown + 1);
  // Pulls the window back when it would run past the end. With fewer rows than room it starts at
  // 0, and the count below is cut to what exists.
  if (start + n > rows) start = rows > n ? rows - n : 0;
  return {start, std::min(start + n, rows) - start};
}

std::vector<std::string> RenderPalette(const SuggestionList& rows, const std::string& title, int selected,
                                       const PaletteWindow& win, int width, bool no_color) {
  if (win.count == 0) return {};
  std::string t = title.empty() ? "候选" : title;
  // The range appears only when some rows are hidden and counts from 1: start 3 and count 4 of 10
  // rows give "4–7/10".
  if (win.count < rows.size()) t = fmt::format("{} · {}–{}/{}", t, win.start + 1, win.start + win.count, rows.size());
  std::vector<std::string> out;
  out.push_back(Paint("2;36", TitledBorder(width, "╭", "╮", t), no_color));
  for (size_t i = win.start; i < win.start + win.count; ++i) {
    const auto& r = rows[i];
    bool sel = static_cast<int>(i) == selected;
    std::string line = (sel ? "› " : "  ") + r.Name;
    // Lines the descriptions up at cell 22, measured in screen cells because wide characters take
    // two. "  /mode" is 7 cells and gets 15 blanks; a longer name still gets one.
    int pad = std::max(22 - CellWidth(line), 1);
    line += std::string(static_cast<size_t>(pad), ' ') + r.Description;
    out.push_back(BoxedLine(width, Paint(sel ? "1;36" : "2", line, no_color), no_color));
  }
  std::string bottom = "╰";
  // The corners take two cells of the width. At least one dash is drawn, however narrow the box.
  for (int i = 0; i < std::max(width - 2, 1); ++i) bottom += "─";
  out.push_back(Paint("2;36", bottom + "╯", no_color));
  return out;
}

}  // namespace pelmo::tuiapp
