// Key decoding and signature checks for DKIM through OpenSSL 3.
#include "auth/detail/dkim_crypto.h"

#include "auth/detail/libcrypto.h"

namespace tarnwick {
namespace {

// OpenSSL wants unsigned bytes where a string_view holds char; only the pointer type changes, so
// the caller passes the length separately and keeps the storage alive.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Frees an OpenSSL object through the loaded table on every way out.
template <typename Object, auto LibCrypto::*Free>
struct Owned {
    Object* object = nullptr;
    Owned() = default;
    explicit Owned(Object* o) : object(o) {}
    // Two owners of one object would free it twice, so an Owned stays where it was built.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (object != nullptr) (libcrypto().*Free)(object);
    }
};

using OwnedPkeyContext = Owned<EVP_PKEY_CTX, &LibCrypto::EVP_PKEY_CTX_free>;
using OwnedDigestContext = Owned<EVP_MD_CTX, &LibCrypto::EVP_MD_CTX_free>;
using OwnedDecoder = Owned<OSSL_DECODER_CTX, &LibCrypto::OSSL_DECODER_CTX_free>;

}  // namespace

// Copies share one EVP_PKEY: each takes its own reference and its destructor gives that one back.
// Copying an empty key never touches the library.
PublicKey::PublicKey(const PublicKey& other) : key_(other.key_) {
    if (key_ != nullptr) libcrypto().EVP_PKEY_up_ref(key_);
}

PublicKey& PublicKey::operator=(const PublicKey& other) {
    if (this != &other) {
        // The copy takes its reference first; the move then drops the old key and leaves the copy
        // null, so the copy's destructor releases nothing.
        PublicKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
    if (this != &other) {
        if (key_ != nullptr) libcrypto().EVP_PKEY_free(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

PublicKey::~PublicKey() {
    if (key_ != nullptr) libcrypto().EVP_PKEY_free(key_);
}

// Tries the SubjectPublicKeyInfo form first, then the bare RSA one. Either must use up the whole
// input and yield an RSA key, otherwise the result is an empty key.
PublicKey decode_rsa_public_key(std::string_view der) {
    const LibCrypto& crypto = libcrypto();
    {
        // d2i_PUBKEY moves the cursor past what it parsed. With 294 bytes of key and one stray
        // byte the cursor stops at 294, not 295, and this form is refused.
        const unsigned char* cursor = bytes_of(der);
        PublicKey key(crypto.d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
        if (key && cursor == bytes_of(der) + der.size() && crypto.EVP_PKEY_is_a(key.get(), "RSA") == 1) return key;
    }
    // A bare PKCS #1 RSAPublicKey, which RFC 6376 also allows in p=.
    EVP_PKEY* decoded = nullptr;
    // The decoder stores the key through the address of `decoded`; "type-specific" selects the
    // PKCS #1 layout rather than the wrapped one tried above.
    const OwnedDecoder decoder(crypto.OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "type-specific", "RSA",
                                                                    EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (decoder.object == nullptr) return {};
    const unsigned char* data = bytes_of(der);
    std::size_t left = der.size();
    const int status = crypto.OSSL_DECODER_from_data(decoder.object, &data, &left);
    // Ownership is taken before the status is looked at, so a key refused for leftover bytes is
    // still freed.
    PublicKey key(decoded);
    if (status == 1 && key && left == 0 && crypto.EVP_PKEY_is_a(key.get(), "RSA") == 1) return key;
    return {};
}

PublicKey decode_ed25519_public_key(std::string_view raw) {
    // A raw Ed25519 key is exactly 32 bytes with no DER around it; any other length gives an empty
    // key.
    if (raw.size() != 32) return {};
    return PublicKey(libcrypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw), raw.size()));
}

std::uint64_t public_key_bits(const PublicKey& key) {
    if (!key) return 0;
    const int bits = libcrypto().EVP_PKEY_get_bits(key.get());
    // A zero or negative answer becomes 0, since casting a negative one would give a huge bit
    // count.
    return bits > 0 ? static_cast<std::uint64_t>(bits) : 0;
}

// `digest` is the finished SHA-256 hash: EVP_PKEY_verify does not hash its input, and the digest
// type is set so that the padding check expects SHA-256. Padding and digest type can only be set
// after verify_init.
bool verify_rsa_sha256(const PublicKey& key, std::string_view digest, std::string_view signature) {
    if (!key) return false;
    const LibCrypto& crypto = libcrypto();
    const OwnedPkeyContext context(crypto.EVP_PKEY_CTX_new(key.get(), nullptr));
    if (context.object == nullptr || crypto.EVP_PKEY_verify_init(context.object) != 1) return false;
    if (crypto.EVP_PKEY_CTX_set_rsa_padding(context.object, RSA_PKCS1_PADDING) != 1) return false;
    if (crypto.EVP_PKEY_CTX_set_signature_md(context.object, crypto.EVP_sha256()) != 1) return false;
    // OpenSSL answers 1 for a match and 0 or a negative number otherwise, so comparing with 1
    // keeps errors from passing as true.
    return crypto.EVP_PKEY_verify(context.object, bytes_of(signature), signature.size(), bytes_of(digest),
                                  digest.size()) == 1;
}

bool verify_ed25519(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (!key) return false;
    const LibCrypto& crypto = libcrypto();
    const OwnedDigestContext context(crypto.EVP_MD_CTX_new());
    if (context.object == nullptr) return false;
    // No digest type is named because Ed25519 hashes the message itself, which is also why the
    // one-shot call is used.
    if (crypto.EVP_DigestVerifyInit(context.object, nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return crypto.EVP_DigestVerify(context.object, bytes_of(signature), signature.size(), bytes_of(message),
                                   message.size()) == 1;
}

// Does the set-up of the two functions above once, so that several signatures can be checked
// against one key. `rsa` must agree with the kind of key, as it picks the context.
SignatureVerifier::SignatureVerifier(PublicKey key, bool rsa) : key_(std::move(key)), rsa_(rsa) {
    bits_ = public_key_bits(key_);
    if (!key_) return;
    const LibCrypto& crypto = libcrypto();
    if (rsa_) {
        rsa_context_ = crypto.EVP_PKEY_CTX_new(key_.get(), nullptr);
        // The chain stops at the first step that fails and leaves ready_ false; the destructor
        // still frees the context.
        ready_ = rsa_context_ != nullptr && crypto.EVP_PKEY_verify_init(rsa_context_) == 1 &&
                 crypto.EVP_PKEY_CTX_set_rsa_padding(rsa_context_, RSA_PKCS1_PADDING) == 1 &&
                 crypto.EVP_PKEY_CTX_set_signature_md(rsa_context_, crypto.EVP_sha256()) == 1;
    } else {
        ed25519_context_ = crypto.EVP_MD_CTX_new();
        ready_ = ed25519_context_ != nullptr &&
                 crypto.EVP_DigestVerifyInit(ed25519_context_, nullptr, nullptr, nullptr, key_.get()) == 1;
    }
}

SignatureVerifier::~SignatureVerifier() {
    if (rsa_context_ != nullptr) libcrypto().EVP_PKEY_CTX_free(rsa_context_);
    if (ed25519_context_ != nullptr) libcrypto().EVP_MD_CTX_free(ed25519_context_);
}

bool SignatureVerifier::verify(std::string_view digest, std::string_view signature) {
    if (!ready_) return false;
    const LibCrypto& crypto = libcrypto();
    if (rsa_) {
        return crypto.EVP_PKEY_verify(rsa_context_, bytes_of(signature), signature.size(), bytes_of(digest),
                                      digest.size()) == 1;
    }
    // For Ed25519 the digest bytes are themselves the signed message (RFC 8463), so they are
    // hashed again inside the algorithm.
    return crypto.EVP_DigestVerify(ed25519_context_, bytes_of(signature), signature.size(), bytes_of(digest),
                                   digest.size()) == 1;
}

}  // namespace tarnwick
