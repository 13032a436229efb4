#pragma once
// Key derivation for the host challenge: PBKDF2 (PKCS #5 v2, RFC 8018) with
// HMAC-SHA1. The Windows build takes SHA-1 from a CryptoAPI provider; this
// platform's provider is libcrypto.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct evp_md_st;  // a libcrypto digest (the base hash)

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Derives as many bytes as `out` holds (its capacity is raised to at least
  // 32 first). 0, or -1 on any failure.
  virtual int derive_key(const std::string& password, uint32_t iterations, const std::vector<uint8_t>& salt,
                         std::vector<uint8_t>& out) = 0;
  virtual int derive_key_raw(const uint8_t* password, size_t password_len, uint32_t iterations,
                             const uint8_t* salt, size_t salt_len, uint8_t* out, size_t out_len) = 0;
};

class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  int derive_key(const std::string& password, uint32_t iterations, const std::vector<uint8_t>& salt,
                 std::vector<uint8_t>& out) override;
  int derive_key_raw(const uint8_t* password, size_t password_len, uint32_t iterations, const uint8_t* salt,
                     size_t salt_len, uint8_t* out, size_t out_len) override;
};

// PBKDF2-HMAC over `base` (SHA-1 here) with a `block_size`-byte HMAC block.
// -1 when the base hash, the block size or the iteration count is missing or
// 0, when the output is missing, or when block or digest size exceed 640
// bytes; 0 at once for an output length 0.
int pbkdf2_hmac_sha1(const evp_md_st* base, uint32_t block_size, uint32_t iterations, const uint8_t* password,
                     size_t password_len, const uint8_t* salt, size_t salt_len, uint8_t* out, size_t out_len);
