#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrolune {

// The closed set of error kinds. Callers branch on the kind, never on the message.
enum class ErrorKind { InvalidArgument, NotFound, PermissionDenied, Io, Timeout, Protocol, Vendor, Internal };

std::string_view kind_name(ErrorKind kind) noexcept;

class TypedError;

// A failure carried to the caller: what was being done (lower case, no full stop, with the values
// that identify it), the errno when the OS reported it, and the lower-level error it explains.
// Copies share the source and the typed value.
struct [[nodiscard]] Error {
    Error(ErrorKind k, std::string what, int err = 0) : kind(k), message(std::move(what)), os_error(err) {}

    ErrorKind kind;
    std::string message;
    int os_error = 0;
    std::shared_ptr<const Error> source;
    // The typed value behind this error where an interface fixes its fields and text forms (a
    // TfLiteError, a LibraryError, a model error); made by `carrying`, shown by detailed(), read
    // back by get<E>().
    std::shared_ptr<const TypedError> typed;

    // Same kind; this error becomes the source of the returned one.
    Error context(std::string what) && {
        Error outer{kind, std::move(what)};
        outer.source = std::make_shared<const Error>(std::move(*this));
        return outer;
    }

    // "load model: open /m.tflite: No such file or directory"
    std::string to_string() const;
    // The record form: the typed value's own; else an OS error as Os { code: 2, kind: NotFound,
    // message: "No such file or directory" } and any other as Custom { kind: InvalidInput,
    // error: "<to_string()>" }, the I/O kind named after this error's kind.
    std::string detailed() const;

    // The typed value, when this error carries one of type E.
    template <typename E>
    const E* get() const noexcept;
};

// The interface of a typed value carried by an Error: its detailed text form. The plain form is
// the Error's message.
class TypedError {
public:
    virtual ~TypedError() = default;
    virtual std::string detailed() const = 0;
};

namespace error_detail {
template <typename E>
struct Typed final : TypedError {
    explicit Typed(E v) : value(std::move(v)) {}
    std::string detailed() const override { return value.detailed(); }
    E value;
};
}  // namespace error_detail

template <typename E>
const E* Error::get() const noexcept {
    const auto* held = dynamic_cast<const error_detail::Typed<E>*>(typed.get());
    return held != nullptr ? &held->value : nullptr;
}

// An Error of `kind` that stands for `value` (which has to_string() and detailed()): its message is
// the value's plain form, detailed() the value's detailed form, get<E>() the value itself.
template <typename E>
Error carrying(ErrorKind kind, E value) {
    Error error{kind, value.to_string()};
    error.typed = std::make_shared<const error_detail::Typed<E>>(std::move(value));
    return error;
}

// An error that is only a message: its plain form is the text, its detailed form the text quoted
// with escapes ("a \"b\"").
Error message_error(ErrorKind kind, std::string text);

// The error kind that best describes an errno value.
ErrorKind kind_of_errno(int err) noexcept;

// The name of the input/output error kind of an errno value ("NotFound", "PermissionDenied",
// "Uncategorized" for numbers without a kind of their own).
std::string_view io_kind_name(int err) noexcept;

// The one place where errno becomes an Error; read errno straight after the failing call.
inline Error os_error(std::string what, int err) { return Error{kind_of_errno(err), std::move(what), err}; }

// The operating system's text for an errno value ("No such file or directory").
std::string errno_text(int err);
// The text and the number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The errno behind the error: its own, else that of the nearest error in its source chain that
// has one (context added on the way up leaves the errno below it); 0 when none has one.
int os_error_of(const Error& error) noexcept;
// The operating system's text for the errno behind the error; the error's own text (to_string)
// when there is none, as for a failure the OS did not report.
std::string errno_text(const Error& error);
// os_error_text of the errno behind the error; the error's own text when there is none, never
// "Success (os error 0)".
std::string os_error_text(const Error& error);

template <typename E>
struct Unexpected {
    E error;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

// A value or an error, with std::expected's member names so that a later move to C++23 is
// mechanical. Implicitly built from either side.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                   !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                                                   !std::is_same_v<std::remove_cvref_t<U>, E>,
                                               int> = 0>
    Result(U&& value)
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}        // NOLINT: implicit by design
    Result(E error) : storage_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design
    template <typename G>
    Result(Unexpected<G> u)
        : storage_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT: implicit by design

    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(storage_); }
    const E& error() const& { return std::get<1>(storage_); }
    E&& error() && { return std::get<1>(std::move(storage_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // The value, or the error with context added (Error::context); for paths where building the
    // text on success costs nothing that matters, such as start-up.
    Result context(std::string what) && {
        if (has_value()) return std::move(*this);
        return std::move(error()).context(std::move(what));
    }

private:
    std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Not defaulted: `return {}` would then zero the whole error's storage first, on every
    // success of every call on a hot path.
    Result() noexcept {}                           // NOLINT(modernize-use-equals-default)
    Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design
    template <typename G>
    Result(Unexpected<G> u) : error_(std::move(u.error)) {}  // NOLINT: implicit by design

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}

    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

    Result context(std::string what) && {
        if (has_value()) return std::move(*this);
        return std::move(*error_).context(std::move(what));
    }

private:
    std::optional<E> error_;
};

inline Result<void> ok() { return {}; }

[[noreturn]] void assertion_failed(const char* condition, std::string_view message, const char* file,
                                   int line);

}  // namespace tavrolune

#define TAVROLUNE_CONCAT_INNER(a, b) a##b
#define TAVROLUNE_CONCAT(a, b) TAVROLUNE_CONCAT_INNER(a, b)

// TAVROLUNE_TRY(auto x, f()); binds x or returns f()'s error. Several statements: brace it.
// `decl` is a declaration, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVROLUNE_TRY(decl, expr)                                             \
    auto TAVROLUNE_CONCAT(tavrolune_try_, __LINE__) = (expr);                 \
    if (!TAVROLUNE_CONCAT(tavrolune_try_, __LINE__))                          \
        return std::move(TAVROLUNE_CONCAT(tavrolune_try_, __LINE__)).error(); \
    decl = std::move(TAVROLUNE_CONCAT(tavrolune_try_, __LINE__)).value()
// NOLINTEND(bugprone-macro-parentheses)

// Returns the error of a Result<void> (or of any Result whose value is not needed).
#define TAVROLUNE_TRY_VOID(expr)                                                 \
    do {                                                                         \
        auto tavrolune_try_void_ = (expr);                                       \
        if (!tavrolune_try_void_) return std::move(tavrolune_try_void_).error(); \
    } while (false)

// A broken invariant is a bug, not an Error: it is reported and the program aborts.
#define TAVROLUNE_ASSERT(cond, msg)                                                   \
    do {                                                                              \
        if (!(cond)) ::tavrolune::assertion_failed(#cond, (msg), __FILE__, __LINE__); \
    } while (false)
