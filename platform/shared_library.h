// A shared library loaded when a command first needs it, not at start: the
// dynamic loader's work for a large library (ICU, GIO) costs more than all
// the rest of a start that never uses it.
#pragma once

#include <string>

namespace kelvane {

class SharedLibrary {
 public:
  // Loads `soname` (RTLD_NOW | RTLD_LOCAL). A library that cannot be loaded
  // makes every function() call throw. Never unloaded: ICU and GLib keep
  // caches and threads that must outlive any one call.
  explicit SharedLibrary(const std::string& soname);

  // The function `name` of the library, as type F. Throws
  // std::runtime_error ("<soname>: <why>") when the library could not be
  // loaded or lacks it.
  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(address(name));
  }

 private:
  void* address(const char* name) const;

  std::string soname_;
  void* handle_ = nullptr;
  std::string loadError_;
};

}  // namespace kelvane
