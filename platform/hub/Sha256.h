#pragma once

// SHA-256 over OpenSSL, fed piece by piece, as lower-case hex. For the sources of this library
// and its testing helpers.

#include <memory>
#include <string>
#include <string_view>

namespace platform::hub::detail {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far; ends the computation.
    std::string hexDigest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace platform::hub::detail
