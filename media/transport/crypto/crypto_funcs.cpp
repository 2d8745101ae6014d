// Encryption helpers (see crypto_funcs.h). One EVP context per call, freed
// before returning on every path.
#include "crypto/crypto_funcs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "aux_utils.h"
#include "systemlog.h"

namespace {

// Makes random keys and IVs, encrypts and decrypts buffers with AES-256 in CBC or GCM mode, and
// uses RSA with OAEP padding for short pieces of data such as a key. The AES calls take key and IV
// as plain pointers, so output of the random helpers can be passed straight in. The public key
// comes from a PEM file through rsa_open, whose handle owns it until rsa_close. Functions that
// return an int give -1 on failure. The state shared between calls is OpenSSL's per-thread error
// queue, which getOpenSSLError reads.
void report(const char* fn, int line, const char* text) {
  // The text goes in as an argument, not as the format, so a percent sign in a path or an OpenSSL
  // message prints as it stands.
  systemlog_event(SYSTEMLOG_ERROR, "%s.%d %s\n\r", fn, line, text);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
// Freeing the context drops only the context's own reference to the key; the caller's EVP_PKEY
// stays valid.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

// A null buffer is refused even for a count of 0; with a valid buffer, 0 succeeds and writes
// nothing.
int generateRandomBytes(unsigned char* buf, int count) {
  if (!buf || count < 0) return -1;
  if (count == 0) return 0;
  return RAND_bytes(buf, count) == 1 ? 0 : -1;
}

std::vector<unsigned char> generateRandomBytes(int count) {
  // A zero or negative count gives an empty vector, and the generator is not called.
  std::vector<unsigned char> v(count > 0 ? (size_t)count : 0);
  if (!v.empty() && RAND_bytes(v.data(), count) != 1) report(__FUNCTION__, __LINE__, "Error generating random bytes.");
  return v;
}

// The key is written before the IV is tried, so after -1 the struct may already hold a new key.
int generateAESKeyAndIV(aes_params_t* p) {
  if (!p) return -1;
  if (generateRandomBytes(p->key, (int)sizeof p->key) != 0) return -1;
  if (generateRandomBytes(p->iv, (int)sizeof p->iv) != 0) return -1;
  return 0;
}

// CBC with OpenSSL's default padding always adds 1 to 16 bytes, so out needs (len / 16 + 1) * 16
// bytes: 20 bytes become 32, 32 become 48 and 0 become 16.
int aesEncrypt(const unsigned char* plain, int len, const unsigned char* key, const unsigned char* iv,
               unsigned char* out) {
  if ((!plain && len > 0) || len < 0 || !key || !iv || !out) return -1;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    report(__FUNCTION__, __LINE__, "Error creating encryption context.");
    return -1;
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
    report(__FUNCTION__, __LINE__, "Error initializing AES encryption.");
    return -1;
  }
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &n1, plain, len) != 1) {
    report(__FUNCTION__, __LINE__, "Error during AES encryption.");
    return -1;
  }
  // Writes the padded last block behind the n1 bytes already out. For len 20 the update gives 16
  // and this call another 16.
  if (EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    report(__FUNCTION__, __LINE__, "Error finalizing AES encryption.");
    return -1;
  }
  return n1 + n2;
}

// Returns the length without padding. For a 32-byte input made from 20 bytes, the update releases
// 16 and holds the last block back, then the final call adds 4.
int aesDecrypt(const unsigned char* cipher, int len, const unsigned char* key, const unsigned char* iv,
               unsigned char* out) {
  if ((!cipher && len > 0) || len < 0 || !key || !iv || !out) return -1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start ciphertext_len(%d)\n\r", __FUNCTION__, __LINE__, len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    report(__FUNCTION__, __LINE__, "Error creating decryption context.");
    return -1;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Initialize the decryption operation\n\r", __FUNCTION__, __LINE__);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
    report(__FUNCTION__, __LINE__, "Error initializing AES decryption.");
    return -1;
  }
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, cipher, len) != 1) {
    report(__FUNCTION__, __LINE__, "Error during AES decryption.");
    return -1;
  }
  // Fails on bad padding and on a length that is zero or no multiple of 16. By then out may hold
  // the first n1 bytes, so use it only when the result is not -1.
  if (EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    report(__FUNCTION__, __LINE__, "Error finalizing AES decryption.");
    return -1;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d plaintext_len(%d) ciphertext_len(%d)\n\r", __FUNCTION__, __LINE__,
                  n1 + n2, len);
  return n1 + n2;
}

// out_len is the room in out on entry and the bytes written on return; it changes only on success.
// OAEP with its default SHA-1 limits len to the modulus size less 42, so 214 bytes for a 2048-bit
// key.
int rsaEncryptHeader(const unsigned char* data, int len, EVP_PKEY* key, unsigned char* out, size_t* out_len) {
  if (!data || len < 0 || !key || !out || !out_len) return -1;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) {
    report(__FUNCTION__, __LINE__, "Error creating context");
    return -1;
  }
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
    report(__FUNCTION__, __LINE__, "Error initializing encryption");
    return -1;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
    report(__FUNCTION__, __LINE__, "Error setting RSA padding");
    return -1;
  }
  size_t need = 0;
  // A null output only asks for the size, which follows the modulus and not len: 256 for a
  // 2048-bit key. Too small a buffer is refused here, before anything is written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &need, data, (size_t)len) <= 0 || need > *out_len) {
    report(__FUNCTION__, __LINE__, "Error determining output length");
    return -1;
  }
  size_t got = *out_len;
  if (EVP_PKEY_encrypt(ctx.get(), out, &got, data, (size_t)len) <= 0) {
    report(__FUNCTION__, __LINE__, "Error encrypting key");
    return -1;
  }
  *out_len = got;
  return 0;
}

// The key must hold the private part, which loadPublicKey does not supply. No capacity is passed,
// so the caller must give out room for the full modulus size, even when the plaintext is shorter.
int rsaDecryptHeader(const unsigned char* cipher, int len, EVP_PKEY* key, unsigned char* out) {
  if (!cipher || len < 0 || !key || !out) return -1;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) {
    std::fprintf(stderr, "Error creating EVP_PKEY_CTX\n");
    return -1;
  }
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
    std::fprintf(stderr, "Error initializing decryption context\n");
    return -1;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
    std::fprintf(stderr, "Error setting RSA padding\n");
    return -1;
  }
  size_t need = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &need, cipher, (size_t)len) <= 0) {
    std::fprintf(stderr, "Error determining decrypted length\n");
    return -1;
  }
  // need goes in as the upper bound from the query and comes back as the real length, for instance
  // 256 and then 32 for a wrapped 32-byte key.
  if (EVP_PKEY_decrypt(ctx.get(), out, &need, cipher, (size_t)len) <= 0) {
    std::fprintf(stderr, "Error decrypting header\n");
    return -1;
  }
  return (int)need;
}

// GCM adds no padding, so the result equals len; the 16-byte tag goes to its own buffer. An IV
// must not be used twice with the same key.
int encrypt_aes256_gcm(const unsigned char* key, const unsigned char* iv, int iv_len, const unsigned char* plain,
                       int len, unsigned char* out, unsigned char* tag) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d \n\r", __FUNCTION__, __LINE__);
  if (!key || !iv || iv_len <= 0 || !plain || len < 0 || !out || !tag) return -1;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then key and IV,
  // because the IV is read at the length set. The tag exists only after the final call. The chain
  // stops at the first failure, including a null context.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_len, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &n1, plain, len) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d \n\r", __FUNCTION__, __LINE__);
  return ok ? n1 + n2 : -1;
}

int decrypt_aes256_gcm(const unsigned char* key, const unsigned char* iv, int iv_len, const unsigned char* cipher,
                       int len, const unsigned char* tag, unsigned char* out) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d \n\r", __FUNCTION__, __LINE__);
  if (!key || !iv || iv_len <= 0 || !cipher || len < 0 || !tag || !out) return -1;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  unsigned char t[16];
  // The control call takes a non-const pointer, so the tag is handed over as a local copy.
  std::memcpy(t, tag, sizeof t);
  int n1 = 0, n2 = 0;
  // The expected tag must be set before the final call, which compares it. The update has already
  // written plaintext to out by then, so on -1 the caller must discard it.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_len, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n1, cipher, len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) == 1;
  return ok ? n1 + n2 : -1;
}

std::string getOpenSSLError() {
  // Takes the oldest entry off the queue, so a second call reports the next error or none.
  unsigned long e = ERR_get_error();
  if (e == 0) return "No specific error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(buf);
}

EVP_PKEY* loadPublicKey(const char* path) {
  if (!path) return nullptr;
  std::string pem;
  int err = 0;
  // A missing file is not logged here; it goes on to the PEM parser, which finds no key, and the
  // result is null.
  if (!read_whole_file(path, pem, &err) && err != ENOENT) {
    // Unreadable (a directory in its place, an I/O error): no key, as when
    // it is missing.
    std::string t = std::string("Error reading public key: ") + path + ": " + std::strerror(err);
    report(__FUNCTION__, __LINE__, t.c_str());
    return nullptr;
  }
  // The BIO reads pem's memory in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
  if (!bio) {
    std::string t = "Error creating BIO: " + getOpenSSLError();
    report(__FUNCTION__, __LINE__, t.c_str());
    return nullptr;
  }
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) {
    std::string t = "Error reading public key: " + getOpenSSLError();
    report(__FUNCTION__, __LINE__, t.c_str());
    // Drops what is left in the queue, so that a later failure is not reported with this one's
    // errors.
    ERR_clear_error();
  }
  return k;
}

// The handle takes over the key; when it cannot be allocated, the key is freed here.
rsa_key_t* rsa_open(const char* path) {
  EVP_PKEY* k = loadPublicKey(path);
  if (!k) return nullptr;
  auto* h = static_cast<rsa_key_t*>(std::calloc(1, sizeof(rsa_key_t)));
  if (!h) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  h->pkey = k;
  // This is the modulus size in bits, so 2048 and not 256 for a 2048-bit key.
  h->bits = EVP_PKEY_get_bits(k);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d rsa_size(%d)\n\r", __FUNCTION__, __LINE__, h->bits);
  return h;
}

// Accepts null. The handle came from calloc, so it goes back through free, after the key it owns.
void rsa_close(rsa_key_t* k) {
  if (!k) return;
  EVP_PKEY_free(k->pkey);
  std::free(k);
}
