// The record of one finished turn for the history daemon: reply snippet and
// keyword parsing. Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/llm/types.h"

namespace pelmo::agent {

// Bytes of reply text kept in a record, and of each side of the keyword
// question.
inline constexpr size_t kReplySnipBytes = 500;

// The texts of the message's text blocks, concatenated, then trimmed.
std::string ReplyText(const llm::Message& msg);
// The reply when it has at most 500 bytes; else its first bytes up to a
// character boundary at or before byte 500, followed by "…".
std::string ReplySnippet(std::string_view reply);
// The keyword answer split at ASCII commas, pieces trimmed, empty ones
// dropped (duplicates kept).
std::vector<std::string> SplitKeywords(std::string_view answer);
// The keyword question's user text: at most 500 bytes of each side, cut at
// a character boundary.
std::string KeywordQuestion(std::string_view user_text, std::string_view reply_text);

inline constexpr char kKeywordSystem[] =
    "从以下对话中提取 3-6 个关键词（名词、概念、行动词）。中英文均可。用逗号分隔，不要其他内容。";

}  // namespace pelmo::agent
