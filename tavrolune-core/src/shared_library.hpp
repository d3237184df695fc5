#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune {

// The failure of opening a library or of resolving one name in it, with the dynamic loader's
// message read right after the failing call.
struct LibraryError {
    enum class Kind { Open, Lookup };
    Kind kind = Kind::Open;
    std::optional<std::string> message;  // empty only for an open failure the loader did not explain

    // The message, or "dlopen failed, but system did not report the error".
    std::string to_string() const;
    // DlOpen { desc: "…" }, DlSym { desc: "…" } or DlOpenUnknown.
    std::string detailed() const;
    // As an Error of kind NotFound (open) or Vendor (lookup) that carries this one, for callers
    // that speak Error.
    Error to_error() const;
};

// Owns one dlopen handle; unloads the library when destroyed. Move-only.
class SharedLibrary {
public:
    SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    SharedLibrary& operator=(SharedLibrary&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary() { reset(); }

    // Opens by the name given (a bare name goes through the loader's search) with RTLD_LAZY alone.
    static Result<SharedLibrary, LibraryError> open(const std::string& name);

    // Looks a name up after clearing the loader's pending error.
    Result<void*, LibraryError> lookup(const char* name) const;

    void* handle() const noexcept { return handle_; }
    // Unloads now; the result of dlclose is not looked at.
    void reset() noexcept;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// One entry of a run-time bound function table: the function's address, or the failure of its
// lookup. Calling an unresolved entry stops the program with "Expected function, got error.".
template <typename Signature>
class BoundFunction;

template <typename R, typename... Args>
class BoundFunction<R(Args...)> {
public:
    using Pointer = R (*)(Args...);

    BoundFunction() : state_(LibraryError{LibraryError::Kind::Lookup, std::string("not looked up")}) {}
    BoundFunction(Pointer p) : state_(p) {}                  // NOLINT: tables are filled by assignment
    BoundFunction(LibraryError e) : state_(std::move(e)) {}  // NOLINT: tables are filled by assignment

    // Resolves name in library, keeping the lookup failure when there is one.
    static BoundFunction resolve(const SharedLibrary& library, const char* name) {
        auto found = library.lookup(name);
        if (!found) return BoundFunction{std::move(found).error()};
        // POSIX guarantees that object and function pointers convert into each other.
        return BoundFunction{reinterpret_cast<Pointer>(*found)};
    }

    bool resolved() const noexcept { return std::holds_alternative<Pointer>(state_); }
    Pointer pointer() const noexcept { return resolved() ? std::get<Pointer>(state_) : nullptr; }
    const LibraryError* lookup_error() const noexcept { return std::get_if<LibraryError>(&state_); }

    R operator()(Args... args) const {
        if (const Pointer* p = std::get_if<Pointer>(&state_); p != nullptr && *p != nullptr)
            return (*p)(std::forward<Args>(args)...);
        const LibraryError* e = lookup_error();
        fatal("Expected function, got error.: " +
              (e != nullptr ? e->detailed() : std::string("DlSym { desc: \"null address\" }")));
    }

private:
    std::variant<Pointer, LibraryError> state_;
};

}  // namespace tavrolune
