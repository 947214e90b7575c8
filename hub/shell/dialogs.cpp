// The file dialogs: GtkFileChooserNative, modal to the main window while it
// is shown; the choice comes back through the dialog's response. Each
// dialog opens in the folder last chosen through it in this run, else in
// the home folder: GTK's own start, "Recent", is empty on a fresh account
// and turns a typed path into a search.
#include "shell/hub_app.hpp"

#include "json/value.hpp"
#include "shell/gobject.hpp"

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

// A dialog is told apart by its kind and its title: each page command asks
// with a title of its own.
std::string dialog_key(const app::DialogRequest& request) {
  return std::to_string(static_cast<int>(request.kind)) + "\n" + request.title;
}

// Where the next dialog of the kind opens: a chosen folder itself, else the
// folder that holds the chosen file.
std::filesystem::path folder_of(app::DialogKind kind, const std::filesystem::path& chosen) {
  return kind == app::DialogKind::PickFolder ? chosen : chosen.parent_path();
}

}  // namespace

struct HubApp::DialogTurn {
  HubApp* app;
  app::DialogKind kind;
  std::string key;
  app::DialogDone done;
};

void HubApp::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogTurn> turn = take_back<DialogTurn>(data);
  // The reference show_dialog made: the dialog ends with its answer.
  Owned<GtkNativeDialog> ended = own(dialog);
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Places that are no local file give no name.
    TextList files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    for (GSList* item = files.get(); item != nullptr; item = item->next)
      chosen.emplace_back(static_cast<const char*>(item->data));
  }
  if (!chosen.empty()) turn->app->dialog_folders_[turn->key] = folder_of(turn->kind, chosen.front());
  if (turn->app->open_dialog_ == GTK_FILE_CHOOSER_NATIVE(dialog)) turn->app->open_dialog_ = nullptr;
  turn->done(std::move(chosen));
}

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
  std::string key = dialog_key(request);
  auto last = dialog_folders_.find(key);
  const std::filesystem::path start = last != dialog_folders_.end() ? last->second : g_get_home_dir();
  gtk_file_chooser_set_current_folder(files, start.c_str());
  if (request.kind == app::DialogKind::SaveFile) {
    gtk_file_chooser_set_current_name(files, request.proposed_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  }
  open_dialog_ = chooser;
  g_signal_connect(
      chooser, "response", G_CALLBACK(on_dialog_response),
      hand_over(std::make_unique<DialogTurn>(DialogTurn{this, request.kind, std::move(key), std::move(done)})));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::string HubApp::dialog_json() {
  if (open_dialog_ == nullptr) return "null";
  Text folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(open_dialog_)));
  return "{\"folder\":" + (folder != nullptr ? json::string_text(folder.get()) : std::string("null")) + "}";
}

}  // namespace tessivar::shell
