/*
 * Derives key bytes from a password and salt with PBKDF2 over HMAC, leaving the arithmetic to
 * libcrypto. The class methods narrow down to one free function: derive_key unpacks its
 * containers, derive_key_raw fixes the hash to SHA-1, and pbkdf2_hmac_sha1 checks the arguments
 * before the library call.
 */
#include "server/opal/opal_pwd_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace {
constexpr uint32_t kMaxBlock = 640;
constexpr uint32_t kSha1Block = 64;
}  // namespace

int pbkdf2_hmac_sha1(const evp_md_st* base, uint32_t block_size, uint32_t iterations, const uint8_t* password,
                     size_t password_len, const uint8_t* salt, size_t salt_len, uint8_t* out, size_t out_len) {
  if (!base || block_size == 0 || iterations == 0 || !out) return -1;
  const int digest = EVP_MD_get_size(base);
  const int md_block = EVP_MD_get_block_size(base);
  // libcrypto reports an unusable digest size as zero or less, so the sign is tested before the
  // cast to unsigned.
  if (block_size > kMaxBlock || digest <= 0 || uint32_t(digest) > kMaxBlock) return -1;
  // The HMAC pads span the hash's own block.
  if (md_block <= 0 || uint32_t(md_block) != block_size) return -1;
  // Comes before the pointer checks below, so a zero-length request succeeds even with a null
  // password or salt.
  if (out_len == 0) return 0;
  if ((!password && password_len) || (!salt && salt_len)) return -1;
  // The library takes these values as int; a larger one would change in the casts below.
  if (password_len > INT_MAX || salt_len > INT_MAX || out_len > INT_MAX || iterations > INT_MAX) return -1;
  // Gives the library a non-null pointer when an input is absent. Its length is 0 then, so the
  // byte is not used as input.
  static const char kNone = 0;
  const char* pw = password ? reinterpret_cast<const char*>(password) : &kNone;
  const unsigned char* s = salt ? salt : reinterpret_cast<const unsigned char*>(&kNone);
  // libcrypto wipes its own intermediate values; on failure the output goes too.
  if (PKCS5_PBKDF2_HMAC(pw, int(password_len), s, int(salt_len), int(iterations), base, int(out_len), out) != 1) {
    OPENSSL_cleanse(out, out_len);
    return -1;
  }
  return 0;
}

int COpalPwdHash_Win32::derive_key(const std::string& password, uint32_t iterations,
                                   const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) {
  // Raises capacity only. The number of bytes derived is out.size(), so the caller must size the
  // vector first; an empty one yields no bytes and still returns 0.
  if (out.capacity() < 32) out.reserve(32);
  return derive_key_raw(reinterpret_cast<const uint8_t*>(password.data()), password.size(), iterations,
                        salt.data(), salt.size(), out.data(), out.size());
}

int COpalPwdHash_Win32::derive_key_raw(const uint8_t* password, size_t password_len, uint32_t iterations,
                                       const uint8_t* salt, size_t salt_len, uint8_t* out, size_t out_len) {
  return pbkdf2_hmac_sha1(EVP_sha1(), kSha1Block, iterations, password, password_len, salt, salt_len, out,
                          out_len);
}
