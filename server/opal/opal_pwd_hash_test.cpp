/*
 * Checks the key derivation against published PBKDF2 vectors, fixed challenge values and bad
 * arguments. The derive helper runs the raw method and returns the bytes, so most cases are one
 * comparison with a hex string. The salt test also covers opal_serial_salt, which brings a drive
 * serial to the fixed field that the derivation uses.
 */
#include "server/opal/opal_pwd_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "server/opal/opal_device.h"
#include "server/opal/opal_test_util.h"

namespace {

using namespace opal_test;

// n sets the output length. A failed derivation is reported but does not stop the test, so the
// comparison in the caller still runs.
Bytes derive(const std::string& pw, const std::string& salt, uint32_t iterations, size_t n) {
  COpalPwdHash_Win32 h;
  Bytes out(n);
  EXPECT_EQ(h.derive_key_raw(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(), iterations,
                             reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), out.data(), n),
            0);
  return out;
}

// RFC 6070 (the 16,777,216-round vector is left out for time).
TEST(OpalPwdHash, Rfc6070Vectors) {
  using namespace std::string_literals;
  EXPECT_EQ(derive("password", "salt", 1, 20), hex("0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"));
  EXPECT_EQ(derive("password", "salt", 2, 20), hex("ea600e44311f192490414fa62d3027f05da0c066"));
  EXPECT_EQ(derive("password", "salt", 4096, 20), hex("4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"));
  // 25 bytes exceed one 20-byte SHA-1 digest, so this vector also exercises the second PBKDF2
  // block.
  EXPECT_EQ(derive("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
            hex("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"));
  // The s suffix keeps the embedded zero byte: the password is 9 bytes long and the salt 5, where
  // a plain literal would stop at the zero.
  EXPECT_EQ(derive("pass\0word"s, "sa\0lt"s, 4096, 16), hex("56fa6aa75548099dcc37d7f03425e0c3"));
}

// The host challenge as common Opal tools derive it: the drive's serial,
// blank-padded to 20 bytes, 75000 rounds, 32 bytes.
TEST(OpalPwdHash, ChallengeIsSaltedWithTheBlankPaddedSerial) {
  std::array<uint8_t, kOpalSaltLen> salt{};
  ASSERT_TRUE(opal_serial_salt("SERIAL-A", &salt));
  EXPECT_EQ(std::string(salt.begin(), salt.end()), "SERIAL-A            ");
  // The explicit length 11 keeps the trailing zeros in the string; they must become blanks, giving
  // the same salt as the bare serial.
  ASSERT_TRUE(opal_serial_salt(std::string("SERIAL-A\0\0\0", 11), &salt));  // zero-padded field
  EXPECT_EQ(std::string(salt.begin(), salt.end()), "SERIAL-A            ");
  ASSERT_TRUE(opal_serial_salt("0123456789ABCDEFGHIJKLMN", &salt));  // longer: the 20-byte field
  EXPECT_EQ(std::string(salt.begin(), salt.end()), "0123456789ABCDEFGHIJ");
  EXPECT_FALSE(opal_serial_salt("", &salt));

  EXPECT_EQ(derive("kovex-test-key", "SERIAL-A            ", kOpalKeyIterations, 32),
            hex("2afaa8cc0a6acbd8076f1aefb2be388ccbe2c28aacbe7365ea894b12b1a0a6cc"));
  // A password longer than the HMAC block is hashed first.
  EXPECT_EQ(derive(std::string(100, 'x'), "SERIAL-A            ", 1, 20),
            hex("01d06a1a2078bd332ceaaee2eb5b1bcfee6e16c5"));
}

TEST(OpalPwdHash, RefusesMissingInputs) {
  uint8_t out[32];
  const uint8_t pw[] = "pw";
  const uint8_t salt[] = "salt";
  EXPECT_EQ(pbkdf2_hmac_sha1(nullptr, 64, 1, pw, 2, salt, 4, out, 32), -1);
  EXPECT_EQ(pbkdf2_hmac_sha1(EVP_sha1(), 0, 1, pw, 2, salt, 4, out, 32), -1);
  // One above the 640-byte limit, and also not SHA-1's own block size.
  EXPECT_EQ(pbkdf2_hmac_sha1(EVP_sha1(), 641, 1, pw, 2, salt, 4, out, 32), -1);
  EXPECT_EQ(pbkdf2_hmac_sha1(EVP_sha1(), 64, 0, pw, 2, salt, 4, out, 32), -1);
  EXPECT_EQ(pbkdf2_hmac_sha1(EVP_sha1(), 64, 1, pw, 2, salt, 4, nullptr, 32), -1);
  // A null password is refused here because its length is 2.
  EXPECT_EQ(pbkdf2_hmac_sha1(EVP_sha1(), 64, 1, nullptr, 2, salt, 4, out, 32), -1);
  EXPECT_EQ(pbkdf2_hmac_sha1(EVP_sha1(), 64, 1, pw, 2, salt, 4, out, 0), 0);

  COpalPwdHash_Win32 h;
  std::vector<uint8_t> v(32);
  EXPECT_EQ(h.derive_key("password", 1, {'s', 'a', 'l', 't'}, v), 0);
  // PBKDF2 output is a run of digest-sized blocks, so the first 20 of these 32 bytes equal the
  // 20-byte vector for the same inputs.
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 20), hex("0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"));
  std::vector<uint8_t> empty;
  EXPECT_EQ(h.derive_key("password", 1, {'s'}, empty), 0);
  EXPECT_GE(empty.capacity(), 32u);
}

}  // namespace
