// handoffs/targets: which app can take an item of each kind and with which
// action, the four apps that receive handoffs, their display names, and
// where each one's program is installed.
#pragma once

#include "library/item.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::handoffs {

struct HandoffTarget {
  std::string_view app;
  std::string_view action;  // "import" or "open"
  std::string_view hint;    // for the user
};

// The rows of that kind, in table order.
std::vector<HandoffTarget> targets_for(library::ItemKind kind);

// "Quodex" for quodex and so on for the four receiving apps; any other id
// as it is.
std::string app_display_name(std::string_view app);

// The receiving app's program from its installer's entry, else beside the
// engine's own program; none for any other app. Looked up afresh each call.
std::optional<std::filesystem::path> installed_program(std::string_view app);

}  // namespace tessivar::handoffs
