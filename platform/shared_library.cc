/*
 * Opens the library once, in the constructor, and keeps any failure as text, so an error surfaces
 * only when address() is asked for a symbol.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace kelvane {

SharedLibrary::SharedLibrary(const std::string& soname) : soname_(soname) {
  handle_ = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Copied at once, since a later dl call may replace the loader's text.
    const char* why = ::dlerror();
    loadError_ = why != nullptr ? why : soname + ": cannot be loaded";
  }
}

void* SharedLibrary::address(const char* name) const {
  if (handle_ == nullptr) throw std::runtime_error(loadError_);
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) throw std::runtime_error(soname_ + ": no function " + name);
  return found;
}

}  // namespace kelvane
