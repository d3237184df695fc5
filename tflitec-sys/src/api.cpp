#include "tflitec-sys/src/api.hpp"

#include <dlfcn.h>

#include <utility>

#include "tavrolune-core/src/log.hpp"

namespace tflitec_sys {

namespace {

// 49 minors × 10 patches of versioned names come before the two generic ones.
constexpr std::size_t kVersionedNames = 490;

// Under AddressSanitizer the library, once loaded, stays loaded until the process ends. It keeps
// what it sets up once a process in its globals and never frees it; unloaded at the end, that
// memory looks lost to LeakSanitizer, which then cannot name a function of the library either.
void keep_loaded_under_address_sanitizer([[maybe_unused]] const std::string& name) {
#if defined(__SANITIZE_ADDRESS__)
    (void)::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace

std::string tflite_library_name(std::size_t attempt) {
    if (attempt < kVersionedNames) {
        const std::size_t minor = 49 - attempt / 10;
        const std::size_t patch = 9 - attempt % 10;
        return "libtensorflow-lite.so.2." + std::to_string(minor) + "." + std::to_string(patch);
    }
    return attempt == kVersionedNames ? "libtensorflowlite_c.so" : "libtensorflow-lite.so";
}

tavrolune::Result<std::shared_ptr<const TfLiteApi>, tavrolune::LibraryError> load_tflite_library() {
    std::optional<tavrolune::LibraryError> last_failure;
    for (std::size_t attempt = 0; attempt < kTfLiteLibraryNameCount; ++attempt) {
        const std::string name = tflite_library_name(attempt);
        auto library = tavrolune::SharedLibrary::open(name);
        if (!library) {
            last_failure = std::move(library).error();
            continue;
        }
        if (attempt < kVersionedNames) tavrolune::log::debug(detail::kLogTarget, "Found TFLiteLib: {}", name);
        keep_loaded_under_address_sanitizer(name);
        return std::make_shared<const TfLiteApi>(load_tflite_symbols(std::move(library).value()));
    }
    return std::move(*last_failure);
}

TfLiteApi load_tflite_symbols(tavrolune::SharedLibrary library) {
    TfLiteApi api;
    // In table order, one statement per entry: a table of member pointers walked by a fold over
    // std::get cost the compiler most of a minute for this one file.
// `name` is an identifier here, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVROLUNE_TFLITEC_RESOLVE(position, name) api.name = decltype(api.name)::resolve(library, #name);
    TAVROLUNE_TFLITEC_ENTRIES(TAVROLUNE_TFLITEC_RESOLVE)
#undef TAVROLUNE_TFLITEC_RESOLVE
    // NOLINTEND(bugprone-macro-parentheses)
    api.library = std::move(library);
    return api;
}

}  // namespace tflitec_sys
