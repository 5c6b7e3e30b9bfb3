// DKIM public keys and signature checks through libcrypto (loaded on first
// use). Keys are owned values that free themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

namespace tarnwick {

class PublicKey {
public:
    PublicKey() = default;
    explicit PublicKey(EVP_PKEY* key) : key_(key) {}
    PublicKey(const PublicKey& other);
    PublicKey& operator=(const PublicKey& other);
    PublicKey(PublicKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    PublicKey& operator=(PublicKey&& other) noexcept;
    ~PublicKey();

    EVP_PKEY* get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

private:
    EVP_PKEY* key_ = nullptr;
};

// An RSA key from DER bytes: SubjectPublicKeyInfo first, then a bare PKCS #1
// RSAPublicKey; every byte must be consumed. Empty when neither fits.
PublicKey decode_rsa_public_key(std::string_view der);
// An Ed25519 key from exactly 32 raw bytes; empty otherwise.
PublicKey decode_ed25519_public_key(std::string_view raw);
std::uint64_t public_key_bits(const PublicKey& key);

// RSASSA-PKCS1-v1_5 with SHA-256 over a 32-byte digest.
bool verify_rsa_sha256(const PublicKey& key, std::string_view digest, std::string_view signature);
// PureEdDSA (Ed25519) over `message` (for DKIM: the SHA-256 header digest).
bool verify_ed25519(const PublicKey& key, std::string_view message, std::string_view signature);

// A key set up once for repeated checks: the verification context is made
// and initialised when the key is first used and then reused, as OpenSSL
// allows for one-shot verification (and as `openssl speed` measures it).
class SignatureVerifier {
public:
    SignatureVerifier(PublicKey key, bool rsa);
    SignatureVerifier(const SignatureVerifier&) = delete;
    SignatureVerifier& operator=(const SignatureVerifier&) = delete;
    ~SignatureVerifier();

    std::uint64_t bits() const { return bits_; }
    // rsa: RSASSA-PKCS1-v1_5 with SHA-256 over the 32-byte digest;
    // ed25519: PureEdDSA over the digest as the message.
    bool verify(std::string_view digest, std::string_view signature);

private:
    PublicKey key_;
    bool rsa_;
    std::uint64_t bits_ = 0;
    EVP_PKEY_CTX* rsa_context_ = nullptr;
    EVP_MD_CTX* ed25519_context_ = nullptr;
    bool ready_ = false;
};

}  // namespace tarnwick
