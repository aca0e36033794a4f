#include "pkg/agent/turn_index.h"

#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

std::string ReplyText(const llm::Message& msg) {
  std::string out;
  for (const auto& b : msg.content) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return std::string(textutil::TrimSpace(out));
}

std::string ReplySnippet(std::string_view reply) {
  if (reply.size() <= kReplySnipBytes) return std::string(reply);
  return textutil::TruncateBytesUTF8(reply, kReplySnipBytes) + "…";
}

std::vector<std::string> SplitKeywords(std::string_view answer) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= answer.size()) {
    size_t comma = answer.find(',', pos);
    if (comma == std::string_view::npos) comma = answer.size();
    std::string_view piece = textutil::TrimSpace(answer.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

std::string KeywordQuestion(std::string_view user_text, std::string_view reply_text) {
  // Cut at a character boundary: a broken last character would put invalid
  // UTF-8 into the vendor request.
  return "用户：" + textutil::TruncateBytesUTF8(user_text, kReplySnipBytes) + "\n助理：" +
         textutil::TruncateBytesUTF8(reply_text, kReplySnipBytes);
}

}  // namespace pelmo::agent
