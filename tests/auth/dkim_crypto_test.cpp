// Keys are made here, at test time, with OpenSSL itself; the checks under
// test must accept what OpenSSL signs and refuse everything else.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/detail/dkim_crypto.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// Lets a test that leaves early through a failed ASSERT still free its key; unique_ptr skips the
// deleter when the pointer is null.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Only RSA reads bits; Ed25519 keys have one fixed size, so callers pass 0 for them. The checks
// are EXPECT because ASSERT can't be used in a function that returns a value.
Key generate(int type, int bits) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(type, nullptr);
    // Has to start as null: EVP_PKEY_keygen then allocates the key itself, and the returned Key
    // takes ownership.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(context), 1);
    if (type == EVP_PKEY_RSA) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits), 1);
    }
    EXPECT_EQ(EVP_PKEY_keygen(context, &key), 1);
    EVP_PKEY_CTX_free(context);
    return Key(key);
}

// Encodes the public key as a SubjectPublicKeyInfo, which carries an algorithm identifier in front
// of the key. Given a null pointer, i2d_PUBKEY allocates the buffer, so the bytes are copied out
// before it is freed.
std::string spki(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

// For an RSA key this yields the bare modulus and exponent structure, with no algorithm identifier
// around it.
std::string pkcs1(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PublicKey(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

// Signs a digest the caller has already computed; EVP_PKEY_sign does no hashing. Naming SHA-256
// makes OpenSSL put the hash identifier inside the PKCS #1 padding, and the digest must then be 32
// bytes long.
std::string rsa_sign(EVP_PKEY* key, const std::string& digest) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()), 1);
    std::size_t size = 0;
    const auto* tbs = reinterpret_cast<const unsigned char*>(digest.data());
    // With a null buffer this call only reports the largest possible signature size; the second
    // call signs and sets the real length, hence the resize.
    EXPECT_EQ(EVP_PKEY_sign(context, nullptr, &size, tbs, digest.size()), 1);
    std::string signature(size, '\0');
    EXPECT_EQ(EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature.data()), &size, tbs, digest.size()), 1);
    signature.resize(size);
    EVP_PKEY_CTX_free(context);
    return signature;
}

// Ed25519 hashes internally, so no digest type is given and the message goes in whole with one
// call. The tests pass the 32 digest bytes as that message.
std::string ed25519_sign(EVP_PKEY* key, const std::string& message) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key), 1);
    std::string signature(64, '\0');
    // Goes in as the buffer's capacity and comes out as the length written; an Ed25519 signature
    // is 64 bytes.
    std::size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(context);
    return signature;
}

// Gives the raw 32 bytes, not hex text, since the signing helpers and the checks take the digest
// in that form.
std::string digest_bytes(const std::string& text) {
    const Sha256Digest digest = sha256(text);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

TEST(DkimCrypto, RsaKeysInBothEncodings) {
    const Key key = generate(EVP_PKEY_RSA, 2048);
    const std::string digest = digest_bytes("header block");
    const std::string signature = rsa_sign(key.get(), digest);
    // Both encodings hold the same key, so the one signature must verify under either.
    for (const std::string& der : {spki(key.get()), pkcs1(key.get())}) {
        const PublicKey decoded = decode_rsa_public_key(der);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(public_key_bits(decoded), 2048u);
        EXPECT_TRUE(verify_rsa_sha256(decoded, digest, signature));
        EXPECT_FALSE(verify_rsa_sha256(decoded, digest_bytes("header blocK"), signature));
        std::string bad = signature;
        // Flips a single bit and keeps the length at 256 bytes, so the refusal can't come from a
        // length check; the 255-byte case follows separately.
        bad[10] = static_cast<char>(bad[10] ^ 1);
        EXPECT_FALSE(verify_rsa_sha256(decoded, digest, bad));
        EXPECT_FALSE(verify_rsa_sha256(decoded, digest, signature.substr(1)));
        EXPECT_FALSE(decode_rsa_public_key(der + "x")) << "trailing bytes are refused by both decoders";
        EXPECT_FALSE(decode_rsa_public_key(der.substr(0, der.size() - 1)));
    }
    EXPECT_FALSE(decode_rsa_public_key(""));
    EXPECT_FALSE(decode_rsa_public_key("not a key at all"));
}

// Decoding accepts a weak key and reports its true size, so a caller that wants a minimum has to
// compare the bits itself.
TEST(DkimCrypto, ShortRsaKeyReportsItsSize) {
    const Key key = generate(EVP_PKEY_RSA, 512);
    const PublicKey decoded = decode_rsa_public_key(spki(key.get()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(public_key_bits(decoded), 512u);
}

TEST(DkimCrypto, Ed25519RawKeys) {
    const Key key = generate(EVP_PKEY_ED25519, 0);
    const std::string der = spki(key.get());
    // The DER form of an Ed25519 key ends with the 32 raw key bytes, which is the form
    // decode_ed25519_public_key takes; the whole DER is refused below.
    const std::string raw = der.substr(der.size() - 32);
    EXPECT_FALSE(decode_rsa_public_key(der)) << "an Ed25519 key is not an RSA key";

    const std::string digest = digest_bytes("header block");
    const std::string signature = ed25519_sign(key.get(), digest);
    const PublicKey decoded = decode_ed25519_public_key(raw);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(public_key_bits(decoded), 256u);
    EXPECT_TRUE(verify_ed25519(decoded, digest, signature));
    EXPECT_FALSE(verify_ed25519(decoded, digest_bytes("header blocK"), signature));
    EXPECT_FALSE(verify_ed25519(decoded, digest, signature.substr(0, 63)));
    EXPECT_FALSE(decode_ed25519_public_key(raw.substr(0, 31)));
    EXPECT_FALSE(decode_ed25519_public_key(der));

    // A copy shares the key; both stay usable after the original goes.
    PublicKey copy = decoded;
    {
        // Destroyed at the closing brace, so the check after the block shows that releasing one
        // holder leaves the shared key alive for decoded.
        PublicKey moved = std::move(copy);
        EXPECT_TRUE(verify_ed25519(moved, digest, signature));
    }
    EXPECT_TRUE(verify_ed25519(decoded, digest, signature));
}

// One verifier of each kind is kept across three rounds with fresh digests. A refusal sits between
// two accepted checks, so state left behind by a failure would show up.
TEST(DkimCrypto, VerifierContextsServeRepeatedChecks) {
    const Key rsa = generate(EVP_PKEY_RSA, 1024);
    const Key ed = generate(EVP_PKEY_ED25519, 0);
    const std::string ed_der = spki(ed.get());
    SignatureVerifier rsa_verifier(decode_rsa_public_key(spki(rsa.get())), true);
    SignatureVerifier ed_verifier(decode_ed25519_public_key(ed_der.substr(ed_der.size() - 32)), false);
    EXPECT_EQ(rsa_verifier.bits(), 1024u);
    EXPECT_EQ(ed_verifier.bits(), 256u);
    for (int round = 0; round < 3; ++round) {
        const std::string digest = digest_bytes("headers " + std::to_string(round));
        const std::string rsa_signature = rsa_sign(rsa.get(), digest);
        const std::string ed_signature = ed25519_sign(ed.get(), digest);
        EXPECT_TRUE(rsa_verifier.verify(digest, rsa_signature));
        EXPECT_FALSE(rsa_verifier.verify(digest_bytes("other"), rsa_signature));
        EXPECT_TRUE(rsa_verifier.verify(digest, rsa_signature)) << "a failed check leaves the context usable";
        EXPECT_TRUE(ed_verifier.verify(digest, ed_signature));
        EXPECT_FALSE(ed_verifier.verify(digest_bytes("other"), ed_signature));
        EXPECT_FALSE(ed_verifier.verify(digest, ed_signature.substr(1)));
        EXPECT_TRUE(ed_verifier.verify(digest, ed_signature));
    }
    // A verifier built on an empty PublicKey must answer false instead of using a key that isn't
    // there.
    SignatureVerifier empty(PublicKey{}, true);
    EXPECT_FALSE(empty.verify("x", "y"));
}

}  // namespace
}  // namespace tarnwick
