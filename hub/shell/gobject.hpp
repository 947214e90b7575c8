// shell/gobject: owning handles for GObjects, for what GLib, GTK and WebKit
// hand over with a free function of its own (texts, errors, lists, boxed
// values), and for the C++ data a GLib call carries to its callback, so the
// shell never unrefs, frees or deletes by hand: a handle lets go on every
// way out of its scope.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace tessivar::shell {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// One reference to a GObject, taken over from a call that returned it.
template <class T>
using Owned = std::unique_ptr<T, Unref>;

template <class T>
Owned<T> own(T* object) {
  return Owned<T>(object);
}

// What a call handed over, let go through `Free`: Held<gchar, g_free> for a
// text, Held<WebKitUserScript, webkit_user_script_unref> for a boxed value.
template <auto Free>
struct Release {
  template <class T>
  void operator()(T* held) const {
    Free(held);
  }
};
template <class T, auto Free>
using Held = std::unique_ptr<T, Release<Free>>;

// A text GLib allocated; a list of them, texts and links freed together.
using Text = Held<gchar, g_free>;
inline void free_texts(GSList* list) { g_slist_free_full(list, g_free); }
using TextList = Held<GSList, free_texts>;
using Texts = Held<gchar*, g_strfreev>;

// The GError a call may set through `out()`, freed with the slot.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }

  GError** out() { return &error_; }
  GError* get() const { return error_; }
  // The error's message, or `otherwise` when the call set none.
  const char* message_or(const char* otherwise) const { return error_ != nullptr ? error_->message : otherwise; }

 private:
  GError* error_ = nullptr;
};

// C++ data handed to a GLib call as its user data: `hand_over` gives the
// pointer to pass, `free_data<T>` is the GDestroyNotify that deletes it, and
// `take_back` owns it again in a callback that ends it.
template <class T>
gpointer hand_over(std::unique_ptr<T> data) {
  return data.release();
}

template <class T>
void free_data(gpointer data) {
  delete static_cast<T*>(data);
}

// The GClosureNotify form of free_data, for g_signal_connect_data.
template <class T>
void free_closure_data(gpointer data, GClosure*) {
  free_data<T>(data);
}

template <class T>
std::unique_ptr<T> take_back(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

}  // namespace tessivar::shell
