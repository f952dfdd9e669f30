#pragma once

// Item steps written as one JSON value, so that a table can say what a translator gives:
// {"started": item}, {"delta": [item id, text]} or {"completed": item} per step.

#include <string>
#include <string_view>
#include <vector>

#include "provider/conversation/items.hpp"
#include "runtime/json.hpp"

namespace zorvane::provider::conversation::testing {

inline Json steps_json(const ItemSteps& steps) {
  Json out = Json::array();
  for (const ItemStep& step : steps) {
    switch (step.kind) {
      case ItemStep::Kind::Started:
        out.push_back({{"started", step.item}});
        break;
      case ItemStep::Kind::Delta:
        out.push_back({{"delta", {step.item_id, step.delta}}});
        break;
      case ItemStep::Kind::Completed:
        out.push_back({{"completed", step.item}});
        break;
    }
  }
  return out;
}

/// The steps of every line of `lines` (JSON texts; a line that is not JSON is passed as such),
/// then those of finish(), for a translator with line(stream, json) and finish().
template <class Translator>
Json translate_lines(Translator& translator, const std::vector<std::string>& lines,
                     std::string_view stream = "stdout") {
  ItemSteps all;
  for (const std::string& line : lines) {
    auto parsed = runtime::parse_json(line);
    ItemSteps steps = translator.line(stream, parsed.ok() ? &*parsed : nullptr);
    all.insert(all.end(), steps.begin(), steps.end());
  }
  ItemSteps last = translator.finish();
  all.insert(all.end(), last.begin(), last.end());
  return steps_json(all);
}

}  // namespace zorvane::provider::conversation::testing
