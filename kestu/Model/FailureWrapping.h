// Wrapping of lower-layer errors into the caller's failure type: an error that already has
// the caller's type (or one of the types the caller lets through) passes unchanged; any
// other error becomes the caller's failure with the lower error's description as its text.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace kestu {

// The description used for an error that carries none (not a std::exception).
inline constexpr const char* unknownErrorDescription = "An unknown error occurred";

// The user-facing description of any error: what() of a std::exception.
std::string errorDescription(const std::exception_ptr& error);

// Throws `error` again when it is a Failure or one of PassThrough..., else throws
// wrap(description of error). Use it in a catch (...) block with std::current_exception().
//   catch (...) { rethrowWrapped<PersonFailure>(std::current_exception(), MeetingFailure::storage); }
template <class... PassThrough, class Wrap>
[[noreturn]] void rethrowWrapped(const std::exception_ptr& error, Wrap&& wrap) {
    using Failure = std::decay_t<std::invoke_result_t<Wrap, std::string>>;
    try {
        std::rethrow_exception(error);
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        if ((... || (dynamic_cast<const PassThrough*>(&e) != nullptr))) throw;
        throw std::forward<Wrap>(wrap)(std::string(e.what()));
    } catch (...) {
        throw std::forward<Wrap>(wrap)(std::string(unknownErrorDescription));
    }
}

// Runs `body` and returns its result; its errors are wrapped as rethrowWrapped does.
//   return wrapErrors(MeetingFailure::storage, [&] { return database.read(); });
template <class... PassThrough, class Wrap, class Body>
decltype(auto) wrapErrors(Wrap&& wrap, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        rethrowWrapped<PassThrough...>(std::current_exception(), std::forward<Wrap>(wrap));
    }
}

} // namespace kestu
