// The GTK drag signals of the main view. Handlers connected here run before
// the view's own (the signals run their class handler last), and each stops
// the emission, so WebKit never starts a drop of its own.
#include "shell/drops.hpp"

#include "chat/chat.hpp"
#include "shell/gobject.hpp"
#include "shell/hub_app.hpp"

#include <filesystem>
#include <vector>

namespace tessivar::chat {

namespace {

app::App& app_of(gpointer data) { return *static_cast<shell::HubApp*>(data); }

gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  g_signal_stop_emission_by_name(view, "drag-motion");
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  emit_drag(app_of(data), true);
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  g_signal_stop_emission_by_name(view, "drag-leave");
  emit_drag(app_of(data), false);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  g_signal_stop_emission_by_name(view, "drag-drop");
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// The text/uri-list of the drop as local paths; other addresses give none.
std::vector<std::filesystem::path> dropped_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> paths;
  shell::Texts uris(gtk_selection_data_get_uris(data));
  for (gchar** uri = uris.get(); uri != nullptr && *uri != nullptr; ++uri) {
    if (shell::Text file{g_filename_from_uri(*uri, nullptr, nullptr)}) paths.emplace_back(file.get());
  }
  return paths;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer app) {
  g_signal_stop_emission_by_name(view, "drag-data-received");
  auto paths = dropped_paths(data);
  gtk_drag_finish(context, TRUE, FALSE, time);
  on_dropped(app_of(app), paths);
}

}  // namespace

void install_drop_handler(shell::HubApp& app) {
  GtkWidget* view = GTK_WIDGET(app.view());
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), &app);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), &app);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), &app);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), &app);
}

}  // namespace tessivar::chat
