/*
 * Builds the provider parts of the help text by walking the provider table with for_each_provider,
 * so a row added to kProviders shows up in all three texts in table order.
 */
#include "bin/zorvane/config/help.hpp"

#include <algorithm>
#include <string_view>

#include "bin/zorvane/config/providers.hpp"

namespace zorvane::config {
namespace {

/// "  zv <after>" with "# <comment>" from column 20.
std::string shortcut_line(std::string_view after, std::string_view comment) {
  std::string line = "  zv ";
  line += after;
  // Pads to 19 characters so "#" lands in column 20 while keeping at least one space: after ""
  // gives "  zv " (5 characters) padded to 19, and a 20-character prefix grows to 21.
  line.resize(std::max<std::size_t>(line.size() + 1, 19), ' ');
  line += "# ";
  line += comment;
  line += '\n';
  return line;
}

}  // namespace

std::string provider_shortcuts_help() {
  std::string text = "Provider shortcuts:\n";
  bool first = true;
  // Only the first row, the default provider, gets the bare "zv" line.
  for_each_provider([&](const auto& row) {
    if (first) text += shortcut_line("", std::string(row.name) + " (default)");
    first = false;
  });
  for_each_provider([&](const auto& row) { text += shortcut_line(row.flag, row.name); });
  return text;
}

std::string provider_names_help() {
  std::string text;
  for_each_provider([&](const auto& row) {
    if (!text.empty()) text += " | ";
    text += row.name;
  });
  return text;
}

std::string provider_options_help() {
  std::string text = "Provider options:\n";
  for_each_provider([&](const auto& row) {
    for (const auto& field : row.fields) {
      if (!field.listed) continue;
      for (const std::string_view option : field.options) {
        if (option.empty()) continue;
        text += "  ";
        text += option;
        if (!field.is_switch()) {
          text += ' ';
          text += field.value_name;
        }
        text += '\n';
      }
    }
  });
  return text;
}

}  // namespace zorvane::config
