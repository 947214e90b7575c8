/*
 * Answers which apps can take an item of a given kind, what an app is called and where its program
 * is. The first answer comes from a fixed table. The other two go through one gate that lets only
 * the receiving apps reach the family app data, so any other id keeps its own text as name and has
 * no program.
 */
#include "handoffs/targets.hpp"

#include "base/programs.hpp"
#include "library/installed_app.hpp"

#include <algorithm>
#include <array>

namespace tessivar::handoffs {

namespace {

using library::ItemKind;

// The kind is only the search key; targets_for copies out the target without it.
struct TargetRow {
  ItemKind kind;
  HandoffTarget target;
};

constexpr std::string_view kIntoProject = "Copy into the open project";
constexpr std::string_view kIntoSandbox = "Upload into a sandbox";
constexpr std::string_view kIntoAssets = "Add to an app's assets";

// Row order is the order callers get. The size is part of the type: too many rows do not compile,
// while too few would leave zeroed rows with empty texts at the end, so change the number together
// with the rows. The texts are literals, so copied targets stay valid for the whole run.
constexpr std::array<TargetRow, 24> kTargetRows = {{
    {ItemKind::Image, {"quodex", "import", kIntoProject}},
    {ItemKind::Image, {"pallex", "import", "Edit it or animate it"}},
    {ItemKind::Image, {"nimbrel", "import", kIntoSandbox}},
    {ItemKind::Image, {"tinduro", "import", kIntoAssets}},
    {ItemKind::Video, {"quodex", "import", kIntoProject}},
    {ItemKind::Video, {"nimbrel", "import", kIntoSandbox}},
    {ItemKind::Video, {"tinduro", "import", kIntoAssets}},
    {ItemKind::Brand, {"pallex", "open", "Design with this brand"}},
    {ItemKind::Brand, {"tinduro", "import", "Style an app with it"}},
    {ItemKind::App, {"quodex", "open", "Open the app's code in the Quodex"}},
    {ItemKind::App, {"tinduro", "open", "Keep building it"}},
    {ItemKind::File, {"quodex", "import", kIntoProject}},
    {ItemKind::File, {"nimbrel", "import", kIntoSandbox}},
    {ItemKind::Design, {"quodex", "import", "Copy the PNG into the open project"}},
    {ItemKind::Design, {"nimbrel", "import", kIntoSandbox}},
    {ItemKind::Design, {"tinduro", "import", kIntoAssets}},
    {ItemKind::Model, {"quodex", "import", "Copy the GLB into the open project"}},
    {ItemKind::Model, {"tinduro", "import", kIntoAssets}},
    {ItemKind::Motion, {"quodex", "import", "Copy the MP4 into the open project"}},
    {ItemKind::Motion, {"nimbrel", "import", kIntoSandbox}},
    {ItemKind::Motion, {"tinduro", "import", kIntoAssets}},
    {ItemKind::Voice, {"quodex", "import", "Copy the MP3 into the open project"}},
    {ItemKind::Voice, {"nimbrel", "import", kIntoSandbox}},
    {ItemKind::Voice, {"tinduro", "import", kIntoAssets}},
}};

// The family apps that take handoffs.
constexpr std::array<std::string_view, 4> kReceivers = {"quodex", "pallex", "nimbrel", "tinduro"};

// Null stands for an app that takes no handoffs, so callers must test the pointer before using it.
const programs::FamilyApp* receiver(std::string_view app) {
  if (std::find(kReceivers.begin(), kReceivers.end(), app) == kReceivers.end()) return nullptr;
  return programs::family_app(app);
}

}  // namespace

// A kind without rows gives an empty list. Brand gives two targets: pallex with "open", then
// tinduro with "import".
std::vector<HandoffTarget> targets_for(ItemKind kind) {
  std::vector<HandoffTarget> out;
  for (const TargetRow& row : kTargetRows) {
    if (row.kind == kind) out.push_back(row.target);
  }
  return out;
}

// It gives a text for any id, so the sweep can build its expiry message without a check of its
// own.
std::string app_display_name(std::string_view app) {
  const programs::FamilyApp* r = receiver(app);
  return std::string(r != nullptr ? r->name : app);
}

// Nothing is returned both for an app that is no receiver and for a receiver whose program is not
// found; a caller cannot tell the two apart from this result.
std::optional<std::filesystem::path> installed_program(std::string_view app) {
  const programs::FamilyApp* r = receiver(app);
  if (r == nullptr) return std::nullopt;
  auto found = library::installed_or_beside(r->entry, r->program);
  if (!found) return std::nullopt;
  return std::move(found->exe);
}

}  // namespace tessivar::handoffs
