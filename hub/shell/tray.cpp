/*
 * Builds the tray menu and its indicator from a declaration, then lets callers change or read them
 * by entry id. Each Entry ties one menu item to its id, and a click travels from the item's
 * activate signal through the Entry to the declaration's on_entry callback. The widgets hold the
 * current text and enabled state; the declaration keeps only the starting values.
 */
#include "shell/tray.hpp"

#include "json/value.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace tessivar::shell {

Result<std::unique_ptr<IndicatorTray>, std::string> IndicatorTray::create(app::TrayDeclaration declaration,
                                                                          const std::string& icon) {
  std::unique_ptr<IndicatorTray> tray(new IndicatorTray(std::move(declaration)));
  tray->menu_ = own(gtk_menu_new());
  if (tray->menu_ == nullptr) return Err(std::string("the tray menu could not be created"));
  // A new menu has a floating reference. Sinking it makes that reference menu_'s own, so a later
  // holder of the menu cannot claim it.
  g_object_ref_sink(tray->menu_.get());
  for (const app::TrayEntry& e : tray->declaration_.entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
    if (item == nullptr) return Err("the tray entry " + e.id + " could not be created");
    gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), item);
    // Entries are allocated one by one so their addresses stay fixed as the vector grows; the
    // signal's user data points at them.
    auto& entry = tray->entries_.emplace_back(std::make_unique<Entry>(*tray, e.id, item));
    g_signal_connect(item, "activate", G_CALLBACK(Entry::on_activate), entry.get());
  }
  // Menu items start hidden, so without this the menu would appear empty.
  gtk_widget_show_all(tray->menu_.get());

  // The icon as a file, never through an icon theme path: with a theme
  // path, the indicator's own fallback icon (no tray host on the bus)
  // reads past the end of the theme's search path list.
  tray->indicator_ =
      own(app_indicator_new(tray->declaration_.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (tray->indicator_ == nullptr) return Err(std::string("the tray icon could not be created"));
  AppIndicator* indicator = tray->indicator_.get();
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu_.get()));
  app_indicator_set_title(indicator, tray->declaration_.tooltip.c_str());
  // With no matching id, no secondary target is set; with duplicates the last one wins, whereas
  // entry() returns the first.
  for (const auto& entry : tray->entries_)
    if (entry->id() == tray->declaration_.activate_entry)
      app_indicator_set_secondary_activate_target(indicator, entry->item());
  // A new indicator is passive, and the host does not show it until this call.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

IndicatorTray::~IndicatorTray() = default;

void IndicatorTray::set_tooltip(std::string_view text) {
  app_indicator_set_title(indicator_.get(), std::string(text).c_str());
}

// The pointer stays owned by the tray and must not outlive it; an unknown id gives null.
app::MenuEntry* IndicatorTray::entry(std::string_view id) {
  for (const auto& e : entries_)
    if (e->id() == id) return e.get();
  return nullptr;
}

// Reads labels and sensitivity from the live widgets, so earlier set_text and set_enabled calls
// show: an entry "quit" disabled after creation ends in "enabled":false.
std::string IndicatorTray::state_json() const {
  std::string out = "{\"id\":";
  json::append_string(out, declaration_.id);
  out += ",\"tooltip\":";
  const char* title = app_indicator_get_title(indicator_.get());
  json::append_string(out, title != nullptr ? title : "");
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    json::append_string(out, entries_[i]->id());
    out += ",\"text\":";
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entries_[i]->item()));
    json::append_string(out, label != nullptr ? label : "");
    out += gtk_widget_get_sensitive(entries_[i]->item()) ? ",\"enabled\":true}" : ",\"enabled\":false}";
  }
  return out + "]}";
}

void IndicatorTray::Entry::set_text(std::string_view text) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(item_), std::string(text).c_str());
}

void IndicatorTray::Entry::set_enabled(bool enabled) { gtk_widget_set_sensitive(item_, enabled ? TRUE : FALSE); }

// The self pointer is the Entry connected in create; with an empty on_entry the click does
// nothing.
void IndicatorTray::Entry::on_activate(GtkMenuItem*, gpointer self) {
  auto* entry = static_cast<Entry*>(self);
  if (entry->tray_.declaration_.on_entry) entry->tray_.declaration_.on_entry(entry->id_);
}

}  // namespace tessivar::shell
