/*
 * Computes SHA-256 through OpenSSL's EVP digest interface: the constructor starts the digest,
 * update() may be called for any number of pieces, and hexDigest() finishes it and writes each
 * byte as two lower-case hex characters, high half first.
 */
#include "platform/hub/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::hub::detail {

struct Sha256::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

// Throws when the context was not allocated or the digest did not start, so no Sha256 exists
// without a started digest.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->digest || EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->digest, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hexDigest();
}

}  // namespace platform::hub::detail
