// A wait that ended because its caller's stop token asked it to, or because the service it waited
// on went away. Shared by every layer that waits on work it does not own.
#pragma once

#include <exception>

namespace kestu {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled"; }
};

}  // namespace kestu
