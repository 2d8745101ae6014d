// Encryption helpers against OpenSSL's own command line as the peer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "crypto/crypto_funcs.h"
#include "ts_fixture.h"
#include "unit_test_support.h"

namespace {

using rec_test::read_file;
using rec_test::write_file;

std::string run_capture(const std::vector<std::string>& argv, int* rc = nullptr) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  int r = cmdr_run(argv, o);
  if (rc) *rc = r;
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(CryptoFuncs, AesCbcMatchesOpensslCommandLine) {
  unit_test::TempRoot root;
  aes_params_t k;
  ASSERT_EQ(generateAESKeyAndIV(&k), 0);
  // Lengths around the block size, and the unit size of a recording.
  for (int len : {0, 1, 15, 16, 17, 1000, 65520}) {
    std::vector<unsigned char> plain((size_t)len);
    for (int i = 0; i < len; i++) plain[(size_t)i] = (unsigned char)(i * 7 + 3);
    std::vector<unsigned char> cipher((size_t)len + 16);
    int n = aesEncrypt(plain.data(), len, k.key, k.iv, cipher.data());
    ASSERT_EQ(n, (len / 16 + 1) * 16) << len;
    std::string cf = root.path() + "/c.bin";
    write_file(cf, std::string(reinterpret_cast<char*>(cipher.data()), (size_t)n));
    int rc = 0;
    std::string dec = run_capture({"openssl", "enc", "-d", "-aes-256-cbc", "-K", hex(k.key, 32), "-iv", hex(k.iv, 16),
                                   "-in", cf},
                                  &rc);
    ASSERT_EQ(rc, 0) << len;
    EXPECT_EQ(dec, std::string(plain.begin(), plain.end())) << len;
    std::vector<unsigned char> back((size_t)n + 16);
    EXPECT_EQ(aesDecrypt(cipher.data(), n, k.key, k.iv, back.data()), len);
    if (len > 0) {
      EXPECT_EQ(0, std::memcmp(back.data(), plain.data(), (size_t)len));
    }
  }
}

TEST(CryptoFuncs, FreshKeysDiffer) {
  aes_params_t a, b;
  ASSERT_EQ(generateAESKeyAndIV(&a), 0);
  ASSERT_EQ(generateAESKeyAndIV(&b), 0);
  EXPECT_NE(0, std::memcmp(&a, &b, sizeof a));
  EXPECT_EQ(generateRandomBytes(64).size(), 64u);
}

TEST(CryptoFuncs, GcmRoundTripAndTamperingFails) {
  unsigned char key[32], iv[12];
  ASSERT_EQ(generateRandomBytes(key, 32), 0);
  ASSERT_EQ(generateRandomBytes(iv, 12), 0);
  const std::string msg = "operator:secret-password";
  std::vector<unsigned char> c(msg.size()), p(msg.size());
  unsigned char tag[16];
  int n = encrypt_aes256_gcm(key, iv, 12, reinterpret_cast<const unsigned char*>(msg.data()), (int)msg.size(),
                             c.data(), tag);
  ASSERT_EQ(n, (int)msg.size());
  ASSERT_EQ(decrypt_aes256_gcm(key, iv, 12, c.data(), n, tag, p.data()), n);
  EXPECT_EQ(std::string(p.begin(), p.end()), msg);

  struct Case {
    const char* what;
    int tag_byte, cipher_byte, iv_byte;
  } cases[] = {{"tag", 0, -1, -1}, {"tag end", 15, -1, -1}, {"cipher", -1, 3, -1}, {"iv", -1, -1, 5}};
  for (const auto& cs : cases) {
    unsigned char t2[16], iv2[12];
    std::memcpy(t2, tag, 16);
    std::memcpy(iv2, iv, 12);
    std::vector<unsigned char> c2 = c;
    if (cs.tag_byte >= 0) t2[cs.tag_byte] ^= 1;
    if (cs.cipher_byte >= 0) c2[(size_t)cs.cipher_byte] ^= 1;
    if (cs.iv_byte >= 0) iv2[cs.iv_byte] ^= 1;
    EXPECT_EQ(decrypt_aes256_gcm(key, iv2, 12, c2.data(), n, t2, p.data()), -1) << cs.what;
  }
}

TEST(CryptoFuncs, RsaHeaderDecryptsWithOpensslPkeyutl) {
  unit_test::TempRoot root;
  std::string priv = root.path() + "/priv.pem", pub = root.path() + "/pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}, q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, q), 0);
  rsa_key_t* k = rsa_open(pub.c_str());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->bits, 2048);
  unsigned char hdr[120];
  for (int i = 0; i < 120; i++) hdr[i] = (unsigned char)i;
  unsigned char out[256];
  size_t out_len = sizeof out;
  ASSERT_EQ(rsaEncryptHeader(hdr, 120, k->pkey, out, &out_len), 0);
  EXPECT_EQ(out_len, 256u);
  rsa_close(k);
  write_file(root.path() + "/h.bin", std::string(reinterpret_cast<char*>(out), out_len));
  int rc = 0;
  std::string dec = run_capture({"openssl", "pkeyutl", "-decrypt", "-inkey", priv, "-pkeyopt",
                                 "rsa_padding_mode:oaep", "-in", root.path() + "/h.bin"},
                                &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dec, std::string(reinterpret_cast<char*>(hdr), 120));

  // The private side of the same helpers.
  FILE* f = std::fopen(priv.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(pk, nullptr);
  unsigned char back[256];
  EXPECT_EQ(rsaDecryptHeader(out, (int)out_len, pk, back), 120);
  EXPECT_EQ(0, std::memcmp(back, hdr, 120));
  EVP_PKEY_free(pk);

  // An output area shorter than the key's output is refused.
  k = rsa_open(pub.c_str());
  ASSERT_NE(k, nullptr);
  size_t small = 128;
  EXPECT_EQ(rsaEncryptHeader(hdr, 120, k->pkey, out, &small), -1);
  rsa_close(k);
}

TEST(CryptoFuncs, KeyLoadingFailuresAndErrorText) {
  unit_test::TempRoot root;
  std::string bad = root.path() + "/bad.pem";
  write_file(bad, "this is not a key\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadPublicKey(bad.c_str()), nullptr);
  EXPECT_EQ(loadPublicKey((root.path() + "/missing.pem").c_str()), nullptr);
  EXPECT_EQ(rsa_open(bad.c_str()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error reading public key: "), std::string::npos) << err;
  ERR_clear_error();
  EXPECT_EQ(getOpenSSLError(), "No specific error");
}

}  // namespace
