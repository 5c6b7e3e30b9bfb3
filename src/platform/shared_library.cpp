/*
 * Loads a library at run time and looks up its symbols, turning either failure into the same
 * exception text, which names the feature, library and Debian package.
 */
#include <dlfcn.h>

#include <stdexcept>

#include "platform/platform.h"

namespace tarnwick::platform {

std::string library_missing_text(const LibraryRequirement& requirement) {
    return std::string(requirement.feature) + " requires " + requirement.library + " (Debian package " +
           requirement.package + ")";
}

// RTLD_NOW resolves the library's undefined functions here, so an unresolvable one fails
// construction, not a later call.
SharedLibrary::SharedLibrary(const LibraryRequirement& requirement)
    : requirement_(requirement), handle_(::dlopen(requirement.soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(library_missing_text(requirement_));
}

void* SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(library_missing_text(requirement_));
    return address;
}

}  // namespace tarnwick::platform
