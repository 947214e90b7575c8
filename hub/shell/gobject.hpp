// shell/gobject: owning handles for GObjects and for the C++ data a GLib
// call carries to its callback, so the shell never unrefs or deletes by
// hand: a handle lets go on every way out of its scope.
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

template <class T>
std::unique_ptr<T> take_back(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

}  // namespace tessivar::shell
