#include "platform/trash.h"

#include <dlfcn.h>
#include <gio/gio.h>

namespace kelvane {
namespace {

// GIO and what it pulls in (GObject, GLib, libmount, SELinux, PCRE...) take
// longer to load than the rest of kelvane takes to start, and only this
// command needs them, so they are loaded here, when it runs, not at start.
struct Gio {
  decltype(&g_file_new_for_path) newForPath = nullptr;
  decltype(&g_file_trash) trash = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) freeError = nullptr;
};

const Gio& gio() {
  static const Gio loaded = [] {
    Gio gio;
    // Never closed: GLib keeps threads and state that must not be unloaded.
    void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw TrashError(::dlerror());
    gio.newForPath =
        reinterpret_cast<decltype(gio.newForPath)>(::dlsym(library, "g_file_new_for_path"));
    gio.trash = reinterpret_cast<decltype(gio.trash)>(::dlsym(library, "g_file_trash"));
    gio.unref = reinterpret_cast<decltype(gio.unref)>(::dlsym(library, "g_object_unref"));
    gio.freeError = reinterpret_cast<decltype(gio.freeError)>(::dlsym(library, "g_error_free"));
    if (!gio.newForPath || !gio.trash || !gio.unref || !gio.freeError) {
      throw TrashError("libgio-2.0.so.0 lacks the functions to move a file to the Trash");
    }
    return gio;
  }();
  return loaded;
}

}  // namespace

void moveToTrash(const std::string& path) {
  const Gio& g = gio();
  GFile* file = g.newForPath(path.c_str());
  GError* error = nullptr;
  const gboolean moved = g.trash(file, nullptr, &error);
  g.unref(file);
  if (!moved) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g.freeError(error);
    throw TrashError(message);
  }
}

}  // namespace kelvane
