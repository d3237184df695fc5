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

// What every entry of a run-time bound function table holds, whatever its signature: the
// function's address, or the failure of its lookup. One type for all entries, so that a table of
// many signatures instantiates the alternatives once.
class BoundEntry {
public:
    bool resolved() const noexcept { return std::holds_alternative<void*>(state_); }
    const LibraryError* lookup_error() const noexcept { return std::get_if<LibraryError>(&state_); }

protected:
    BoundEntry() : state_(LibraryError{LibraryError::Kind::Lookup, std::string("not looked up")}) {}
    explicit BoundEntry(void* address) : state_(address) {}
    explicit BoundEntry(LibraryError e) : state_(std::move(e)) {}

    // Resolves name in library, keeping the lookup failure when there is one.
    static BoundEntry look_up(const SharedLibrary& library, const char* name);
    // The address looked up; null when the lookup failed.
    void* address() const noexcept {
        const auto* held = std::get_if<void*>(&state_);
        return held != nullptr ? *held : nullptr;
    }
    // Stops the program: "Expected function, got error.: " and the lookup's failure.
    [[noreturn]] void stop_unresolved() const noexcept;

private:
    std::variant<void*, LibraryError> state_;
};

// One entry of a run-time bound function table: the function's address, or the failure of its
// lookup. Calling an unresolved entry stops the program with "Expected function, got error.".
template <typename Signature>
class BoundFunction;

template <typename R, typename... Args>
class BoundFunction<R(Args...)> : public BoundEntry {
public:
    using Pointer = R (*)(Args...);

    BoundFunction() = default;
    // POSIX guarantees that object and function pointers convert into each other.
    BoundFunction(Pointer p)  // NOLINT: tables are filled by assignment
        : BoundEntry(reinterpret_cast<void*>(p)) {}
    BoundFunction(LibraryError e) : BoundEntry(std::move(e)) {}  // NOLINT: tables are filled by assignment

    // Resolves name in library, keeping the lookup failure when there is one.
    static BoundFunction resolve(const SharedLibrary& library, const char* name) {
        return BoundFunction{look_up(library, name)};
    }

    Pointer pointer() const noexcept { return reinterpret_cast<Pointer>(address()); }

    R operator()(Args... args) const {
        if (void* found = address(); found != nullptr)
            return reinterpret_cast<Pointer>(found)(std::forward<Args>(args)...);
        stop_unresolved();
    }

private:
    explicit BoundFunction(BoundEntry entry) : BoundEntry(std::move(entry)) {}
};

}  // namespace tavrolune
