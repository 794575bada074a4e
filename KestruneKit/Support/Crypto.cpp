/*
 * Wraps OpenSSL libcrypto for random bytes, hashing, HMAC, HKDF, authenticated encryption and
 * X25519, and reports failures as Crypto::Error. Fetched algorithms live in function statics for
 * the life of the process, while most contexts belong to a single call through the unique_ptr
 * aliases. The cipher differs: ChaChaPoly is keyed once at construction and keeps its context, and
 * each seal or open then supplies a nonce. Since both change that context, one ChaChaPoly must not
 * be used by two threads at once.
 */
#include "KestruneKit/Support/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <utility>

namespace kestrune {

void cleanseMemory(void* memory, size_t length) noexcept {
    // Null or zero length is a no-op, so callers need not check for an empty buffer.
    if (memory && length) OPENSSL_cleanse(memory, length);
}

namespace {

// Drops libcrypto's error queue (it would otherwise grow per failed call) and throws.
[[noreturn]] void fail(Crypto::Error::Case kind) {
    ERR_clear_error();
    throw Crypto::Error(kind);
}

// For results that depend on libcrypto rather than on the caller's input; bad input calls fail
// with its own case instead.
void require(bool ok) {
    if (!ok) fail(Crypto::Error::Case::failure);
}

// Fetched once: an implicit fetch on every call costs a lock and a lookup.
const EVP_MD* sha256Digest() {
    // Initialization of a function static is thread-safe and runs once. If the fetch returned
    // null, the null stays and each later call throws as well.
    static EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    require(digest != nullptr);
    return digest;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    require(mac != nullptr);
    return mac;
}

const EVP_CIPHER* chachaPolyCipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    require(cipher != nullptr);
    return cipher;
}

// Taking the free function as a template argument leaves the deleter without state, so the handles
// below need no function pointer of their own.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// OpenSSL takes int lengths; records and handshake messages are far below INT_MAX, but never wrap.
int intLength(size_t length) {
    if (length > size_t(INT_MAX)) fail(Crypto::Error::Case::invalidLength);
    return static_cast<int>(length);
}

} // namespace

const char* Crypto::Error::what() const noexcept {
    switch (kind) {
    case Case::invalidKeyLength:
        return "Crypto.Error.invalidKeyLength";
    case Case::invalidPublicKey:
        return "Crypto.Error.invalidPublicKey";
    case Case::invalidLength:
        return "Crypto.Error.invalidLength";
    case Case::failure:
        return "Crypto.Error.failure";
    }
    return "Crypto.Error";
}

void Crypto::randomBytes(std::span<uint8_t> out) {
    if (out.empty()) return;
    require(RAND_bytes(out.data(), intLength(out.size())) == 1);
}

Bytes Crypto::sha256(std::initializer_list<ByteView> parts) {
    DigestContext context(EVP_MD_CTX_new());
    // The null check comes first, so a context that could not be allocated is never passed to the
    // init call.
    require(context && EVP_DigestInit_ex2(context.get(), sha256Digest(), nullptr) == 1);
    for (ByteView part : parts)
        require(EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1);
    Bytes digest(digestLength);
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digestLength);
    return digest;
}

SymmetricKey Crypto::hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
    MacContext context(EVP_MAC_CTX_new(hmacAlgorithm()));
    require(context != nullptr);
    // The parameter constructor takes a non-const char pointer, hence a local array; the length 0
    // tells OpenSSL to measure the string itself.
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key is legal for HMAC; hand OpenSSL a valid pointer for it.
    static const uint8_t noKey = 0;
    require(EVP_MAC_init(context.get(), key.empty() ? &noKey : key.data(), key.size(), params) == 1);
    for (ByteView part : parts)
        require(EVP_MAC_update(context.get(), part.data(), part.size()) == 1);
    SymmetricKey out;
    size_t length = 0;
    // The MAC goes straight into the key's own array, so no second copy of it is left to wipe.
    // SHA-256 gives 32 bytes, which is exactly the size of a SymmetricKey.
    require(EVP_MAC_final(context.get(), out.bytes_.data(), &length, out.bytes_.size()) == 1 && length == digestLength);
    return out;
}

SecretBytes Crypto::hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length) {
    // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so 255 * 32 = 8160
    // bytes is the most it can produce; 8161 is refused.
    if (length == 0 || length > 255 * digestLength) fail(Error::Case::invalidLength);
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    require(kdf != nullptr);
    KdfContext context(EVP_KDF_CTX_new(kdf));
    require(context != nullptr);
    char digestName[] = "SHA256";
    static const uint8_t none = 0;
    // Builds an input parameter. The constructor wants a mutable pointer, but the derivation just
    // reads through it, so the const_cast is harmless; an empty view gets a valid pointer with
    // length 0.
    auto octets = [](const char* name, ByteView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.empty() ? &none : bytes.data()),
                                                 bytes.size());
    };
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
                           octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial), octets(OSSL_KDF_PARAM_SALT, salt),
                           octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
    SecretBytes out(length);
    require(EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1);
    return out;
}

SymmetricKey::SymmetricKey(ByteView raw) {
    // Thrown directly rather than through fail, because no libcrypto call has run and there is no
    // error queue to drop.
    if (raw.size() != size) throw Crypto::Error(Crypto::Error::Case::invalidKeyLength);
    std::copy(raw.begin(), raw.end(), bytes_.begin());
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), SymmetricKey::size) == 0;
}

// ChaChaPoly

ChaChaPoly::ChaChaPoly(const SymmetricKey& key) : key_(key) {
    initContext();
}

ChaChaPoly::ChaChaPoly(const ChaChaPoly& other) : key_(other.key_) {
    initContext();
}

ChaChaPoly& ChaChaPoly::operator=(const ChaChaPoly& other) {
    if (this != &other) {
        // The copy is built before anything here changes: if its context cannot be created, this
        // cipher keeps its old key and context.
        ChaChaPoly copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The key is copied, since SymmetricKey has no move, but the context changes hands. The source is
// left with a null context, which its destructor accepts and which makes seal and open throw.
ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept
    : key_(other.key_), context_(std::exchange(other.context_, nullptr)) {}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(context_);
        key_ = other.key_;
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

// Freeing the context wipes the key schedule libcrypto holds.
ChaChaPoly::~ChaChaPoly() {
    EVP_CIPHER_CTX_free(context_);
}

void ChaChaPoly::initContext() {
    context_ = EVP_CIPHER_CTX_new();
    require(context_ != nullptr);
    // Sets the cipher and key without a nonce. The direction given here is provisional, as seal
    // and open each pass their own.
    if (EVP_CipherInit_ex2(context_, chachaPolyCipher(), key_.bytes_.data(), nullptr, 1, nullptr) != 1) {
        // When a constructor throws, the destructor does not run, so the context has to be freed
        // here or it would leak.
        EVP_CIPHER_CTX_free(std::exchange(context_, nullptr));
        fail(Crypto::Error::Case::failure);
    }
}

void ChaChaPoly::seal(const Nonce& nonce, ByteView ad, ByteView plaintext, uint8_t* out) {
    // The empty second part is skipped by the loop in the other overload.
    seal(nonce, ad, plaintext, {}, out);
}

// `out` needs room for both parts plus 16 bytes. The caller must never repeat a nonce under one
// key: two messages would then share a keystream.
void ChaChaPoly::seal(const Nonce& nonce, ByteView ad, ByteView first, ByteView second, uint8_t* out) {
    // A moved-from cipher has no context; using one is a programming error, reported rather than crashing.
    require(context_ != nullptr);
    int length = 0;
    // Null cipher and key keep those set by initContext, so starting a message changes the nonce
    // and direction alone.
    require(EVP_CipherInit_ex2(context_, nullptr, nullptr, nonce.data(), 1, nullptr) == 1);
    // A null output pointer marks the input as associated data: it is authenticated but not
    // encrypted, and must come before the plaintext.
    if (!ad.empty()) require(EVP_CipherUpdate(context_, nullptr, &length, ad.data(), intLength(ad.size())) == 1);
    // The stream cipher takes any split: two updates give the bytes one update over the joined input would.
    size_t written = 0;
    for (ByteView part : {first, second}) {
        if (part.empty()) continue;
        require(EVP_CipherUpdate(context_, out + written, &length, part.data(), intLength(part.size())) == 1 &&
                size_t(length) == part.size());
        // With parts of 5 and 3 bytes, the second is written at out + 5 and the tag at out + 8, 24
        // bytes in all.
        written += part.size();
    }
    require(EVP_CipherFinal_ex(context_, out + written, &length) == 1 && length == 0);
    // The tag exists only after the final call, so this order matters.
    require(EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, int(tagLength), out + written) == 1);
}

bool ChaChaPoly::open(const Nonce& nonce, ByteView ad, ByteView sealed, uint8_t* out) {
    require(context_ != nullptr);
    // Too short to hold a tag, so it is reported like a forged message instead of throwing.
    if (sealed.size() < tagLength) return false;
    // For 40 sealed bytes the body is the first 24 and the tag starts at offset 24. Exactly 16
    // bytes is a valid empty message.
    const size_t bodyLength = sealed.size() - tagLength;
    int length = 0;
    require(EVP_CipherInit_ex2(context_, nullptr, nullptr, nonce.data(), 0, nullptr) == 1);
    if (!ad.empty()) require(EVP_CipherUpdate(context_, nullptr, &length, ad.data(), intLength(ad.size())) == 1);
    // Plaintext reaches `out` before the tag has been checked, so callers must not use it until
    // this method returns true.
    if (bodyLength > 0)
        require(EVP_CipherUpdate(context_, out, &length, sealed.data(), intLength(bodyLength)) == 1 &&
                size_t(length) == bodyLength);
    // The expected tag has to be set before the final call, which does the comparison.
    require(EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, int(tagLength),
                                const_cast<uint8_t*>(sealed.data() + bodyLength)) == 1);
    // A mismatched tag is an ordinary outcome and not an exception, but it may still leave an
    // entry in the error queue, which is cleared.
    if (EVP_CipherFinal_ex(context_, out + bodyLength, &length) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// X25519PrivateKey

X25519PrivateKey X25519PrivateKey::generate() {
    std::array<uint8_t, keyLength> raw;
    Crypto::randomBytes(raw);
    // The constructor can throw, so the raw bytes on the stack are wiped on both paths.
    try {
        X25519PrivateKey key{ByteView(raw)};
        cleanseMemory(raw.data(), raw.size());
        return key;
    } catch (...) {
        cleanseMemory(raw.data(), raw.size());
        throw;
    }
}

X25519PrivateKey::X25519PrivateKey(ByteView raw) {
    if (raw.size() != keyLength) throw Crypto::Error(Crypto::Error::Case::invalidKeyLength);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    require(key != nullptr);
    // The shared_ptr takes the free function here because the header only declares the key type;
    // from now on it owns the key, even if a later step throws.
    key_.reset(key, EVP_PKEY_free);
    publicKey_.resize(keyLength);
    size_t length = publicKey_.size();
    // The public key is derived from the private one once and cached, so publicKey() needs no
    // libcrypto call.
    require(EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length) == 1 && length == keyLength);
}

SecretBytes X25519PrivateKey::rawRepresentation() const {
    SecretBytes raw(keyLength);
    size_t length = raw.size();
    // The length goes in as the buffer's capacity and comes back as the number of bytes written.
    require(EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) == 1 && length == keyLength);
    return raw;
}

SymmetricKey X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
    if (peerPublicKey.size() != keyLength) fail(Crypto::Error::Case::invalidPublicKey);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) fail(Crypto::Error::Case::invalidPublicKey);
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    require(context && EVP_PKEY_derive_init(context.get()) == 1);
    // Blamed on the peer's key, since the context and our own key have already been accepted by
    // this point.
    if (EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) fail(Crypto::Error::Case::invalidPublicKey);
    // The destructor wipes this buffer, so nothing derived remains if the next step throws.
    SymmetricKey secret;
    size_t length = secret.bytes_.size();
    // libcrypto refuses an all-zero result, which is what low-order points give.
    if (EVP_PKEY_derive(context.get(), secret.bytes_.data(), &length) != 1 || length != keyLength)
        fail(Crypto::Error::Case::invalidPublicKey);
    return secret;
}

} // namespace kestrune
