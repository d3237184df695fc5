/*
 * Wraps the dynamic loader: opening a library, resolving names in it and unloading it. Each
 * failure is captured as a LibraryError holding the message dlerror gives right after the failing
 * call. Errors render as plain text, as a record form through RecordForm, or as an Error.
 * BoundEntry builds on lookup to hold either an address or the lookup's failure, and stops the
 * program when an unresolved entry is called.
 */
#include "tavrolune-core/src/shared_library.hpp"

#include <dlfcn.h>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune {

namespace {

std::optional<std::string> loader_message() {
    // dlerror also clears the pending message, so it can be read only once, right after the
    // failing call.
    const char* text = ::dlerror();
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::string LibraryError::to_string() const {
    if (message) return *message;
    return "dlopen failed, but system did not report the error";
}

std::string LibraryError::detailed() const {
    // Only an open failure without a message has this bare form; a lookup failure without one
    // still gets the DlSym form with an empty desc.
    if (kind == Kind::Open && !message) return "DlOpenUnknown";
    return RecordForm(kind == Kind::Open ? "DlOpen" : "DlSym").text("desc", message.value_or("")).str();
}

Error LibraryError::to_error() const {
    return carrying(kind == Kind::Open ? ErrorKind::NotFound : ErrorKind::Vendor, *this);
}

Result<SharedLibrary, LibraryError> SharedLibrary::open(const std::string& name) {
    (void)::dlerror();
    // The stale message was cleared just before this call, so loader_message reports only a
    // failure of this dlopen.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY);
    // The message is read at once, before any other loader call can replace it.
    if (handle == nullptr) return LibraryError{LibraryError::Kind::Open, loader_message()};
    return SharedLibrary{handle};
}

Result<void*, LibraryError> SharedLibrary::lookup(const char* name) const {
    (void)::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
        auto message = loader_message();
        // A symbol may legitimately live at address 0 only when the loader reports no error;
        // such an entry is kept as a failure so that it can never be called.
        return LibraryError{LibraryError::Kind::Lookup,
                            message ? std::move(message) : std::optional<std::string>("null address")};
    }
    return address;
}

void SharedLibrary::reset() noexcept {
    // The handle is nulled afterwards, so a second reset, or the destructor after a reset, does
    // nothing.
    if (handle_ != nullptr) (void)::dlclose(handle_);
    handle_ = nullptr;
}

BoundEntry BoundEntry::look_up(const SharedLibrary& library, const char* name) {
    auto found = library.lookup(name);
    if (!found) return BoundEntry{std::move(found).error()};
    return BoundEntry{*found};
}

void BoundEntry::stop_unresolved() const noexcept {
    const LibraryError* e = lookup_error();
    // With no lookup error, the entry holds a null address, as one built from a null pointer does,
    // and it is described by the same record text.
    fatal("Expected function, got error.: " +
          (e != nullptr ? e->detailed() : std::string("DlSym { desc: \"null address\" }")));
}

}  // namespace tavrolune
