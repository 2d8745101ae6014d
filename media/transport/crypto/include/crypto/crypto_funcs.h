// Encryption helpers over OpenSSL's EVP interface: AES-256-CBC for encrypted
// recordings, RSA-OAEP for their key header, AES-256-GCM for the credential
// store, PEM public-key loading and random bytes. No state is shared between
// calls; every function may run on several threads at once.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

struct aes_params_t {
  unsigned char key[32];
  unsigned char iv[16];
};
static_assert(sizeof(aes_params_t) == 48);

// Public key handle made by rsa_open (free with rsa_close).
struct rsa_key_t {
  EVP_PKEY* pkey;
  int32_t bits;
};

int generateRandomBytes(unsigned char* buf, int count);
std::vector<unsigned char> generateRandomBytes(int count);
int generateAESKeyAndIV(aes_params_t* p);

// AES-256-CBC with PKCS#7 padding; out needs len + 16 bytes. Result: output length or -1.
int aesEncrypt(const unsigned char* plain, int len, const unsigned char* key, const unsigned char* iv,
               unsigned char* out);
int aesDecrypt(const unsigned char* cipher, int len, const unsigned char* key, const unsigned char* iv,
               unsigned char* out);

// RSA with OAEP padding (SHA-1, MGF1 with SHA-1). *out_len holds the capacity of
// out on entry and the cipher length on return. 0 or -1.
int rsaEncryptHeader(const unsigned char* data, int len, EVP_PKEY* key, unsigned char* out, size_t* out_len);
// Inverse with a private key; out needs the key's size in bytes. Plain length or -1.
int rsaDecryptHeader(const unsigned char* cipher, int len, EVP_PKEY* key, unsigned char* out);

int encrypt_aes256_gcm(const unsigned char* key, const unsigned char* iv, int iv_len, const unsigned char* plain,
                       int len, unsigned char* out, unsigned char* tag);
int decrypt_aes256_gcm(const unsigned char* key, const unsigned char* iv, int iv_len, const unsigned char* cipher,
                       int len, const unsigned char* tag, unsigned char* out);

// PEM SubjectPublicKeyInfo file -> key, or null.
EVP_PKEY* loadPublicKey(const char* path);
// Loads the key and its bit size; null when the key cannot be loaded.
rsa_key_t* rsa_open(const char* path);
void rsa_close(rsa_key_t* k);

// Text of the oldest queued OpenSSL error (at most 255 characters), or "No specific error".
std::string getOpenSSLError();
