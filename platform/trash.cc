#include "platform/trash.h"

#include <gio/gio.h>

#include <stdexcept>

#include "platform/shared_library.h"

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
    try {
      static const SharedLibrary library("libgio-2.0.so.0");
      return Gio{library.function<decltype(Gio::newForPath)>("g_file_new_for_path"),
                 library.function<decltype(Gio::trash)>("g_file_trash"),
                 library.function<decltype(Gio::unref)>("g_object_unref"),
                 library.function<decltype(Gio::freeError)>("g_error_free")};
    } catch (const std::runtime_error& e) {
      throw TrashError(e.what());
    }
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
