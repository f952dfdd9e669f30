/*
 * Turns provider notifications into one transcript line per message and hands each line to a sink.
 * Events are read through lenient accessors (member, text_of) that give null or empty for any
 * missing or mistyped field, so a malformed event prints nothing rather than failing. Assistant
 * deltas build up in pending_ under a "thread:turn:item" key until item/completed or
 * turn/completed takes the entry out and prints it. Every line goes through print, which cuts it
 * at kMaxItemText on a UTF-8 boundary and reports how many bytes it dropped.
 */
#include "bin/zorvane/relay_link/printer.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/console.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::relay_link {
namespace {

using runtime::Json;

// A shared static null stands in for a missing key or a non-object value. Lookups can therefore
// chain, as in member(member(params, "turn"), "id"), without checks, and the reference returned
// outlives the call.
const Json& member(const Json& value, std::string_view key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Non-strings, null included, read as empty, so a wrongly typed id behaves like a missing one.
std::string_view text_of(const Json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

void append_key(std::string& out, std::string_view thread_id, std::string_view turn_id,
                std::string_view item_id) {
  out.append(thread_id).append(1, ':').append(turn_id).append(1, ':').append(item_id);
}

// Reserves room for the two colons; ids "t1", "u2" and "i3" give "t1:u2:i3".
std::string key_for(std::string_view thread_id, std::string_view turn_id,
                    std::string_view item_id) {
  std::string key;
  key.reserve(thread_id.size() + turn_id.size() + item_id.size() + 2);
  append_key(key, thread_id, turn_id, item_id);
  return key;
}

std::string key_for(const Json& thread_id, const Json& turn_id, const Json& item_id) {
  return key_for(text_of(thread_id), text_of(turn_id), text_of(item_id));
}

// The type is lowercased, so "agentMessage" and "AgentMessage" both match the lowercase names
// tested below.
std::string item_type(const Json& item) {
  return runtime::ascii_lower(text_of(member(item, "type")));
}

void write_stderr(std::string_view line) {
  runtime::print(stderr, line);
}

/// The size of the longest head of `text` of at most `limit` bytes that ends between two
/// UTF-8 characters.
std::size_t head_size(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // This line is reached only when text is longer than limit, so text[n] exists. The loop steps
  // back over continuation bytes (10xxxxxx). With limit 5 and a two-byte character at bytes 4 and
  // 5, text[5] is a continuation byte, so the head is 4 bytes.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

ConversationPrinter::ConversationPrinter() : sink_(write_stderr) {}
ConversationPrinter::ConversationPrinter(Sink sink) : sink_(std::move(sink)) {}

void ConversationPrinter::print(std::string_view prefix, std::string_view text, std::uint64_t cut) {
  const std::size_t head = head_size(text, kMaxItemText);
  // cut carries the bytes already dropped while deltas accumulated, and the bytes beyond the head
  // are added to it. For example, 65 540 bytes of text with 10 cut earlier prints at most 65 536
  // bytes and reports at least 14 cut.
  cut += text.size() - head;
  std::string line(prefix);
  line += runtime::printable(text.substr(0, head));
  if (cut > 0) line += " [... " + std::to_string(cut) + " bytes cut]";
  line.push_back('\n');
  sink_(line);
}

void ConversationPrinter::on_event(const Json& event) {
  // Anything but a "notify" event, or one whose payload has no string method, is ignored.
  if (text_of(member(event, "kind")) != "notify") return;
  const Json& payload = member(event, "payload");
  const Json& method_value = member(payload, "method");
  if (!method_value.is_string()) return;
  const std::string& method = method_value.get_ref<const std::string&>();
  const Json& params = member(payload, "params");

  if (method == "item/agentMessage/delta") {
    add_delta(text_of(member(params, "threadId")), text_of(member(params, "turnId")),
              text_of(member(params, "itemId")), text_of(member(params, "delta")));
  } else if (method == "item/started") {
    const Json& item = member(params, "item");
    // User messages print when they start. Their text is the top-level "text" or, when that is
    // blank, the first content part with non-blank text.
    if (item_type(item) != "usermessage") return;
    std::string_view text = runtime::trim(text_of(member(item, "text")));
    if (text.empty()) {
      const Json& content = member(item, "content");
      if (content.is_array()) {
        for (const Json& part : content) {
          text = runtime::trim(text_of(member(part, "text")));
          if (!text.empty()) break;
        }
      }
    }
    if (!text.empty()) print("user> ", text);
  } else if (method == "item/completed") {
    const Json& item = member(params, "item");
    if (item_type(item) != "agentmessage") return;
    const auto key =
        key_for(member(params, "threadId"), member(params, "turnId"), member(item, "id"));
    // The pending entry is removed whether or not it gets printed. The completed item's own text
    // wins over the accumulated deltas, which print only when the item has no text.
    Pending accumulated;
    if (auto it = pending_.find(key); it != pending_.end()) {
      accumulated = std::move(it->second);
      pending_.erase(it);
    }
    const std::string_view text = runtime::trim(text_of(member(item, "text")));
    if (!text.empty()) {
      print("assistant> ", text);
    } else if (!accumulated.text.empty() || accumulated.cut > 0) {
      print("assistant> ", accumulated.text, accumulated.cut);
    }
  } else if (method == "turn/completed") {
    handle_turn_completed(params);
  }
}

void ConversationPrinter::on_event(const provider::Event& event) {
  const provider::EventFacts& facts = event.facts();
  // Deltas are read from the facts without building JSON; the three other methods fall back to the
  // JSON overload, which checks kind and method again.
  if (facts.kind != "notify" || !facts.method) return;
  const std::string_view method = *facts.method;
  if (method == "item/agentMessage/delta") {
    add_delta(facts.params_thread_id.value_or(""), facts.params_turn_id.value_or(""),
              facts.params_item_id.value_or(""), facts.params_delta.value_or(""));
  } else if (method == "item/started" || method == "item/completed" || method == "turn/completed") {
    on_event(event.json());
  }
}

void ConversationPrinter::add_delta(std::string_view thread_id, std::string_view turn_id,
                                    std::string_view item_id, std::string_view delta) {
  // Empty deltas open no item, and a delta whose key would pass kMaxKeySize is skipped without a
  // trace.
  if (delta.empty()) return;
  if (thread_id.size() + turn_id.size() + item_id.size() > kMaxKeySize) return;
  // The key is written into a buffer kept for it: a delta of an open item allocates nothing.
  key_.clear();
  append_key(key_, thread_id, turn_id, item_id);
  auto it = pending_.find(key_);
  if (it == pending_.end()) {
    // At the bound, a linear scan finds the entry with the smallest order (the earliest opened)
    // and drops it unprinted. opened_ only rises, so no two entries share an order.
    if (pending_.size() >= kMaxOpenItems) {
      pending_.erase(std::min_element(
          pending_.begin(), pending_.end(),
          [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    }
    it = pending_.emplace(key_, Pending{{}, 0, ++opened_}).first;
  }
  Pending& item = it->second;
  // Once any byte has been cut, later deltas are only counted, even if they would fit, so the kept
  // text stays one unbroken head. The limit never goes negative because text never grows past
  // kMaxItemText. With 65 530 bytes kept and a 10-byte ASCII delta, 6 bytes are appended and 4 are
  // cut.
  if (item.cut == 0) {
    const std::size_t head = head_size(delta, kMaxItemText - item.text.size());
    item.text.append(delta.substr(0, head));
    delta.remove_prefix(head);
  }
  item.cut += delta.size();
}

void ConversationPrinter::handle_turn_completed(const Json& params) {
  const std::string_view thread_id = text_of(member(params, "threadId"));
  const std::string_view turn_id = text_of(member(member(params, "turn"), "id"));
  // A turn without both ids flushes nothing; its items stay until they complete or are evicted.
  if (thread_id.empty() || turn_id.empty()) return;
  // The prefix ends with ':', so turn "t1" does not match the keys of turn "t10".
  std::string prefix(thread_id);
  prefix += ':';
  prefix += turn_id;
  prefix += ':';
  // Keys are collected first because extracting during the loop would invalidate its iterator.
  // Lines print in the map's iteration order, not in the order the items opened.
  std::vector<std::string> keys;
  for (const auto& [key, item] : pending_) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto node = pending_.extract(key);
    const std::string_view text = runtime::trim(node.mapped().text);
    if (!text.empty() || node.mapped().cut > 0) print("assistant> ", text, node.mapped().cut);
  }
}

}  // namespace zorvane::relay_link
