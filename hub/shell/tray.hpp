// shell/tray: the hub's tray on an Ayatana indicator, whose menu the tray
// host shows. An indicator has no click or tooltip of its own: a secondary
// activation chooses one entry, and the tooltip is the indicator's title.
// Internal to the shell.
#pragma once

#include "app/app.hpp"
#include "base/result.hpp"
#include "shell/gobject.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace tessivar::shell {

class IndicatorTray final : public app::Tray {
 public:
  // The indicator with its menu and icon (a file's absolute path, or an
  // icon theme's name); the error names what could not be created.
  static Result<std::unique_ptr<IndicatorTray>, std::string> create(app::TrayDeclaration declaration,
                                                                    const std::string& icon);
  ~IndicatorTray() override;
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  const std::string& id() const { return declaration_.id; }
  void set_tooltip(std::string_view text) override;
  app::MenuEntry* entry(std::string_view id) override;
  // {"id","tooltip","entries":[{"id","text","enabled"}]}, for the test hook.
  std::string state_json() const;

 private:
  class Entry final : public app::MenuEntry {
   public:
    Entry(IndicatorTray& tray, std::string id, GtkWidget* item) : tray_(tray), id_(std::move(id)), item_(item) {}
    void set_text(std::string_view text) override;
    void set_enabled(bool enabled) override;
    const std::string& id() const { return id_; }
    GtkWidget* item() const { return item_; }
    static void on_activate(GtkMenuItem* item, gpointer self);

   private:
    IndicatorTray& tray_;
    std::string id_;
    GtkWidget* item_;
  };

  explicit IndicatorTray(app::TrayDeclaration declaration) : declaration_(std::move(declaration)) {}

  app::TrayDeclaration declaration_;
  // Let go in the reverse order: the indicator, then its menu, then the
  // entries the menu's items call.
  std::vector<std::unique_ptr<Entry>> entries_;
  Owned<GtkWidget> menu_;
  Owned<AppIndicator> indicator_;
};

}  // namespace tessivar::shell
