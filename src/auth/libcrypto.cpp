// libcrypto opened by soname on first use, with one typed table of the
// functions the signature checks call.
#include "auth/detail/libcrypto.h"

#include "platform/platform.h"

namespace tarnwick {
namespace {

// Finds libcrypto's functions at run time instead of linking against it, and keeps their addresses
// in one typed table. load_libcrypto opens the library and fills the table entry by entry;
// libcrypto() runs it on the first call and hands out a reference to the same table from then on.
// Callers reach OpenSSL through that reference.
constexpr platform::LibraryRequirement kLibCrypto{"libcrypto.so.3", "DKIM verification", "libcrypto", "libssl3"};

LibCrypto load_libcrypto() {
    const platform::SharedLibrary library(kLibCrypto);
    LibCrypto table{};
// One name serves as table member, pointer type and symbol text, so a member must be spelled
// exactly like the exported function: EVP_sha256 is looked up as "EVP_sha256" with the type of
// table.EVP_sha256.
#define TARNWICK_CRYPTO_FUNCTION(name) table.name = library.function<decltype(table.name)>(#name)
    TARNWICK_CRYPTO_FUNCTION(d2i_PUBKEY);
    TARNWICK_CRYPTO_FUNCTION(OSSL_DECODER_CTX_new_for_pkey);
    TARNWICK_CRYPTO_FUNCTION(OSSL_DECODER_from_data);
    TARNWICK_CRYPTO_FUNCTION(OSSL_DECODER_CTX_free);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_new_raw_public_key);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_is_a);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_get_bits);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_up_ref);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_free);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_CTX_new);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_CTX_free);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_verify_init);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_CTX_set_rsa_padding);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_CTX_set_signature_md);
    TARNWICK_CRYPTO_FUNCTION(EVP_PKEY_verify);
    TARNWICK_CRYPTO_FUNCTION(EVP_sha256);
    TARNWICK_CRYPTO_FUNCTION(EVP_MD_CTX_new);
    TARNWICK_CRYPTO_FUNCTION(EVP_MD_CTX_free);
    TARNWICK_CRYPTO_FUNCTION(EVP_DigestVerifyInit);
    TARNWICK_CRYPTO_FUNCTION(EVP_DigestVerify);
#undef TARNWICK_CRYPTO_FUNCTION
    return table;  // the library stays loaded for the life of the process
}

}  // namespace

const LibCrypto& libcrypto() {
    // Initialisation of a local static runs once even when threads race. If loading throws, the
    // static stays uninitialised and the next call tries again.
    static const LibCrypto table = load_libcrypto();
    return table;
}

}  // namespace tarnwick
