#include "platform/llm/chat_model.h"

namespace vt::llm {

Message Message::system(std::string text) {
  Message m;
  m.role = Role::kSystem;
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

Message Message::user(std::string text) {
  Message m;
  m.role = Role::kUser;
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

Message Message::user_with_image(std::string text, std::string media_type, std::string data_base64) {
  Message m = user(std::move(text));
  m.content.push_back({ContentPart::Kind::kImage, "", std::move(media_type), std::move(data_base64)});
  return m;
}

Message Message::assistant(std::string text) {
  Message m;
  m.role = Role::kAssistant;
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

Message Message::tool_result(std::string call_id, std::string name, std::string text) {
  Message m;
  m.role = Role::kTool;
  m.tool_call_id = std::move(call_id);
  m.tool_name = std::move(name);
  m.content.push_back({ContentPart::Kind::kText, std::move(text), "", ""});
  return m;
}

std::string Message::text() const {
  std::string out;
  for (const auto& p : content)
    if (p.kind == ContentPart::Kind::kText) out += p.text;
  return out;
}

}  // namespace vt::llm
