#pragma once

#include <string>
#include <utility>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/shared_library.hpp"

// How the blitter's binding fails: one error type for every call of it.
namespace g2d_sys {

// A failure of this binding: a core Error, shown with the text the system shows: the loader's
// message for a library that cannot be loaded (the Error carries the LibraryError), "<description>
// (os error N)" for a failed G2D call that set errno, or the error's own text ("g2d_blit failed").
class G2DError {
public:
    G2DError(tavrolune::Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
    G2DError(const tavrolune::LibraryError& error)                  // NOLINT: implicit by design
        : error_(error.to_error()) {}
    // The failure of a system call, from its errno.
    static G2DError system(int err);
    // A failure told in words.
    static G2DError failure(tavrolune::ErrorKind kind, std::string message) {
        return G2DError{tavrolune::Error{kind, std::move(message)}};
    }

    // The loader's failure, when the library could not be loaded.
    const tavrolune::LibraryError* library_error() const noexcept {
        return error_.get<tavrolune::LibraryError>();
    }
    // The errno behind the failure (a failed system call, or a platform error that carries one), else 0.
    int os_error() const noexcept { return error_.os_error; }
    tavrolune::ErrorKind kind() const noexcept { return error_.kind; }
    std::string to_string() const;
    // The same failure for callers that speak Error: its kind, and its text as the message.
    tavrolune::Error to_error() const;
    // The failure as it was made: a failed system call is its errno alone, without text.
    const tavrolune::Error& error() const noexcept { return error_; }

private:
    G2DError(tavrolune::Error error, bool system) : error_(std::move(error)), system_(system) {}
    tavrolune::Error error_;
    bool system_ = false;  // shown as the system shows an errno
};

template <typename T>
using G2DResult = tavrolune::Result<T, G2DError>;

}  // namespace g2d_sys
