// The part of OpenSSL's libcrypto that signature checks use, opened on first
// use: local runs that verify nothing never load it, and the binary does not
// name it as a needed library. The types come from OpenSSL's own headers, so
// every call is checked against the real declarations.
#pragma once

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tarnwick {

struct LibCrypto {
    decltype(&::d2i_PUBKEY) d2i_PUBKEY;
    decltype(&::OSSL_DECODER_CTX_new_for_pkey) OSSL_DECODER_CTX_new_for_pkey;
    decltype(&::OSSL_DECODER_from_data) OSSL_DECODER_from_data;
    decltype(&::OSSL_DECODER_CTX_free) OSSL_DECODER_CTX_free;
    decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key;
    decltype(&::EVP_PKEY_is_a) EVP_PKEY_is_a;
    decltype(&::EVP_PKEY_get_bits) EVP_PKEY_get_bits;
    decltype(&::EVP_PKEY_up_ref) EVP_PKEY_up_ref;
    decltype(&::EVP_PKEY_free) EVP_PKEY_free;
    decltype(&::EVP_PKEY_CTX_new) EVP_PKEY_CTX_new;
    decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free;
    decltype(&::EVP_PKEY_verify_init) EVP_PKEY_verify_init;
    decltype(&::EVP_PKEY_CTX_set_rsa_padding) EVP_PKEY_CTX_set_rsa_padding;
    decltype(&::EVP_PKEY_CTX_set_signature_md) EVP_PKEY_CTX_set_signature_md;
    decltype(&::EVP_PKEY_verify) EVP_PKEY_verify;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit;
    decltype(&::EVP_DigestVerify) EVP_DigestVerify;
};

// Loads libcrypto.so.3 once per process; throws the loader's "requires"
// error when the library or one of these functions is missing.
const LibCrypto& libcrypto();

}  // namespace tarnwick
