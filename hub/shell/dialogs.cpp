// The file dialogs: GtkFileChooserNative, modal to the main window while it
// is shown; the choice comes back through the dialog's response.
#include "shell/hub_app.hpp"

#include <filesystem>
#include <utility>
#include <vector>

namespace tessivar::shell {

namespace {

GtkFileChooserAction action_of(app::DialogKind kind) {
  switch (kind) {
    case app::DialogKind::PickFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case app::DialogKind::PickFile:
    case app::DialogKind::PickFiles: return GTK_FILE_CHOOSER_ACTION_OPEN;
    case app::DialogKind::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<app::DialogDone*>(data);
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Places that are no local file give no name.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next)
      chosen.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(files, g_free);
  }
  (*done)(std::move(chosen));
  delete done;
  g_object_unref(dialog);
}

}  // namespace

void HubApp::show_dialog(app::DialogRequest request, app::DialogDone done) {
  GtkWindow* parent = gtk_window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(gtk_window_)) ? gtk_window_ : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action_of(request.kind), nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr ? TRUE : FALSE);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const auto& pattern : request.filter->patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(files, filter);
  }
  if (request.kind == app::DialogKind::PickFiles) gtk_file_chooser_set_select_multiple(files, TRUE);
  if (request.kind == app::DialogKind::SaveFile) {
    gtk_file_chooser_set_current_name(files, request.proposed_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new app::DialogDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tessivar::shell
