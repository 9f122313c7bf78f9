#include "Libssh2.h"

#include <dlfcn.h>

namespace sftp::libssh2 {
namespace {

// The soname of the ABI the headers describe (libssh2 1.x).
constexpr const char* kLibrary = "libssh2.so.1";

struct Loading {
    Functions functions;
    bool ok = false;
    std::string error;
};

Loading OpenLibssh2() {
    Loading result;
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        result.error = "cannot load libssh2 (" + std::string(why ? why : kLibrary) + ")";
        return result;
    }
    std::string missing;
#define FTPCOURIER_LIBSSH2_RESOLVE(name)                                                 \
    result.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    if (!result.functions.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    FTPCOURIER_LIBSSH2_FUNCTIONS(FTPCOURIER_LIBSSH2_RESOLVE)
#undef FTPCOURIER_LIBSSH2_RESOLVE
    if (!missing.empty()) {
        result.error = "cannot use " + std::string(kLibrary) + ": it lacks " + missing;
        return result;
    }
    result.functions.libssh2_init(0);
    result.ok = true;
    return result;
}

const Loading& Loaded_() {
    static const Loading loading = OpenLibssh2();  // once, thread-safe
    return loading;
}

}  // namespace

const Functions* Load(std::string& error) {
    const Loading& loading = Loaded_();
    if (!loading.ok) {
        error = loading.error;
        return nullptr;
    }
    return &loading.functions;
}

const Functions& Loaded() { return Loaded_().functions; }

}  // namespace sftp::libssh2
