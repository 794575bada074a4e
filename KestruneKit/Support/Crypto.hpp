#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

// Opaque OpenSSL handles, so users of this header need no OpenSSL include.
struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace kestrune {

// Overwrites memory in a way the compiler may not drop (OPENSSL_cleanse).
void cleanseMemory(void* memory, size_t length) noexcept;

// Wipes every buffer it releases, so secrets do not linger in freed heap memory after a vector grows or dies.
template <typename T> struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <typename U> CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* memory, size_t count) noexcept {
        cleanseMemory(memory, count * sizeof(T));
        std::allocator<T>{}.deallocate(memory, count);
    }
    template <typename U> friend bool operator==(const CleansingAllocator&, const CleansingAllocator<U>&) {
        return true;
    }
};

// Bytes that hold secret material (raw private keys).
using SecretBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

class SymmetricKey;

// The primitives of the secure layer, all from OpenSSL libcrypto.
struct Crypto {
    static constexpr size_t keyLength = 32;
    static constexpr size_t digestLength = 32;

    // A primitive refused its input or failed. Never carries key bytes.
    struct Error : std::exception {
        enum class Case {
            invalidKeyLength, // raw key material not 32 bytes
            invalidPublicKey, // X25519 refused the peer's key (wrong size, low order, all-zero result)
            invalidLength,    // an output length the primitive cannot produce
            failure,          // libcrypto failed where it should not (allocation, missing algorithm)
        };
        Case kind = Case::failure;

        Error() = default;
        explicit Error(Case kind) : kind(kind) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
    };

    static void randomBytes(std::span<uint8_t> out);

    // SHA-256 of the concatenation of the parts.
    static Bytes sha256(std::initializer_list<ByteView> parts);
    static Bytes sha256(ByteView data) { return sha256({data}); }

    // HMAC-SHA-256 of the concatenation of the parts; kept as secret material because HKDF turns it into keys.
    static SymmetricKey hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

    // RFC 5869 HKDF-SHA-256 (extract then expand); at most 255 * 32 bytes.
    static SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length);
};

// 32 bytes of key material, wiped when it goes away. Deliberately not printable.
class SymmetricKey {
public:
    static constexpr size_t size = Crypto::keyLength;

    explicit SymmetricKey(ByteView raw); // throws Crypto::Error::invalidKeyLength unless 32 bytes
    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey() { cleanseMemory(bytes_.data(), bytes_.size()); }

    ByteView bytes() const { return bytes_; }

    // Constant time.
    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

private:
    friend struct Crypto;
    friend class ChaChaPoly;
    friend class X25519PrivateKey;
    SymmetricKey() = default;
    std::array<uint8_t, size> bytes_{};
};

// ChaCha20-Poly1305 (RFC 8439: 96-bit nonce, 16-byte tag) under one key, with one OpenSSL context reused for
// every operation: building a context costs more than sealing a small record.
class ChaChaPoly {
public:
    static constexpr size_t tagLength = 16;
    static constexpr size_t nonceLength = 12;
    using Nonce = std::array<uint8_t, nonceLength>;

    explicit ChaChaPoly(const SymmetricKey& key);
    ChaChaPoly(const ChaChaPoly& other);
    ChaChaPoly& operator=(const ChaChaPoly& other);
    ChaChaPoly(ChaChaPoly&& other) noexcept;
    ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
    ~ChaChaPoly();

    const SymmetricKey& key() const { return key_; }

    // Writes the ciphertext and then the tag, plaintext.size() + 16 bytes, at `out`.
    void seal(const Nonce& nonce, ByteView ad, ByteView plaintext, uint8_t* out);
    // The same for the plaintext `first` followed by `second`, without joining them.
    void seal(const Nonce& nonce, ByteView ad, ByteView first, ByteView second, uint8_t* out);
    // `sealed` is ciphertext then tag (at least 16 bytes); writes sealed.size() - 16 bytes at `out`. False when
    // the tag does not verify; `out` then holds no usable bytes.
    bool open(const Nonce& nonce, ByteView ad, ByteView sealed, uint8_t* out);

private:
    void initContext();

    SymmetricKey key_;
    evp_cipher_ctx_st* context_ = nullptr;
};

// An X25519 private key (any 32 bytes form one: RFC 7748 clamps them). Copies share the immutable OpenSSL key,
// which libcrypto wipes when the last copy goes.
class X25519PrivateKey {
public:
    static constexpr size_t keyLength = 32;

    static X25519PrivateKey generate();
    explicit X25519PrivateKey(ByteView raw); // throws Crypto::Error::invalidKeyLength unless 32 bytes

    SecretBytes rawRepresentation() const;
    const Bytes& publicKey() const { return publicKey_; } // 32 bytes

    // RFC 7748 X25519 with the peer's 32-byte public key; throws Crypto::Error::invalidPublicKey for a key of
    // another size or one whose result is all zero (low-order points).
    SymmetricKey sharedSecret(ByteView peerPublicKey) const;

private:
    std::shared_ptr<evp_pkey_st> key_;
    Bytes publicKey_;
};

} // namespace kestrune
