// bench_bare_window: the hub start's baseline, a bare GTK window with a
// WebKitGTK view at the hub window's size, loading a built page from a
// folder over a URI scheme of its own (as the hub serves its page from its
// own scheme), and nothing else.
//
//   bench_bare_window <folder with index.html>
//
// A script in the page reports the first animation frame in which the
// page's root holds what it rendered: the program prints
//   page_frame_us=<realtime>
// when that message arrives, a check on the pixels bench_first_paint sees.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr int kWidth = 1180;  // the hub window's size
constexpr int kHeight = 800;

// Checks #root at every frame from the document's start; the frame in
// which it first holds a node is the one that draws it.
constexpr const char* kFrameScript = R"(
(function check() {
  const root = document.getElementById("root");
  if (root && root.firstChild) { window.webkit.messageHandlers.painted.postMessage(0); return; }
  requestAnimationFrame(check);
})();
)";

std::string folder;

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos || !g_file_get_contents((folder + path).c_str(), &bytes, &size, &error)) {
    if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  std::printf("page_frame_us=%lld\n", static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_bare_window <folder with index.html>\n", stderr);
    return 2;
  }
  folder = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "painted");

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
