/*
 * Pulls the user's turn text out of request params. build_input_text joins the text items, and
 * turn_input_text checks the shape of the params and rejects text that is only white space.
 */
#include "provider/conversation/input.hpp"

#include "provider/conversation/vocabulary.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::conversation {

std::string build_input_text(const Json& input) {
  std::string text;
  if (!input.is_array()) return text;
  for (const Json& item : input) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") {
      continue;
    }
    const auto item_text = item.find("text");
    if (item_text == item.end() || !item_text->is_string()) continue;
    // The separator goes only between texts. Items "a" and "b" give "a\nb", and a single item
    // gives its text with no line feed.
    if (!text.empty()) text += '\n';
    text += item_text->get_ref<const std::string&>();
  }
  return text;
}

bool has_visible_text(std::string_view text) {
  return !runtime::is_blank(text);
}

Result<std::string> turn_input_text(const Json& params) {
  // A non-object params and a missing or non-array "input" give the same error.
  if (!params.is_object()) return Error(std::string(kInputRequired));
  const auto input = params.find("input");
  if (input == params.end() || !input->is_array()) return Error(std::string(kInputRequired));
  std::string text = build_input_text(*input);
  // Blankness is checked here, but the text returned keeps its surrounding white space.
  if (!has_visible_text(text)) return Error(std::string(kInputTextRequired));
  return text;
}

}  // namespace zorvane::provider::conversation
