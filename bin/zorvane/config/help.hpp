#pragma once

#include <string>

namespace zorvane::config {

// The parts of the help text that the provider table makes.

/// "Provider shortcuts:", then "zv" alone for the default provider and "zv <flag>" for each
/// provider, with its name in a comment from column 20.
std::string provider_shortcuts_help();

/// The provider names joined by " | ".
std::string provider_names_help();

/// "Provider options:", then one line per listed option of every provider's fields, with the
/// value's name after a value option.
std::string provider_options_help();

}  // namespace zorvane::config
