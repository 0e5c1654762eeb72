/*
 * zark_chan_aead: AES-256-GCM on OpenSSL's EVP interface (see
 * zark_chan_aead.h). Any thread, one object at a time.
 */
#include "zark_chan_aead.h"

#include <limits.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vel {

void zark_chan_aead::ctx_free::operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }

zark_chan_aead::zark_chan_aead() : m_ctx(EVP_CIPHER_CTX_new()) {}

zark_chan_aead::~zark_chan_aead() = default;  // EVP_CIPHER_CTX_free cleanses the key schedule

void zark_chan_aead::wipe() {
  // Clearing this first makes seal and open refuse until init succeeds again; the context itself
  // stays allocated for reuse.
  m_ready = false;
  if (m_ctx) EVP_CIPHER_CTX_reset(m_ctx.get());
}

int zark_chan_aead::init(bool seal, const uint8_t key[k_key_len]) {
  // Stays false until every step below has succeeded, so a failed re-key leaves the object
  // refusing work instead of running half set up.
  m_ready = false;
  if (!m_ctx) return -1;
  m_seal = seal;
  // The order matters: the cipher must be chosen before its nonce length can be set, and the key
  // goes in last, with a null cipher to keep that choice.
  if (EVP_CipherInit_ex(m_ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, k_nonce_len, nullptr) != 1 ||
      EVP_CipherInit_ex(m_ctx.get(), nullptr, nullptr, key, nullptr, seal ? 1 : 0) != 1)
    return -1;
  m_ready = true;
  return 0;
}

int zark_chan_aead::seal(const uint8_t nonce[k_nonce_len], const uint8_t *aad, size_t aad_len,
                         const uint8_t *in, size_t len, uint8_t *out) {
  if (!m_ready || !m_seal || len > INT_MAX || aad_len > INT_MAX) return -1;
  EVP_CIPHER_CTX *c = m_ctx.get();
  int n = 0;
  int tail = 0;
  // Null cipher and key keep the key schedule from init; only the nonce changes, which starts a
  // new message.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return -1;
  // A null output pointer marks the input as additional data: authenticated, not encrypted.
  if (aad_len > 0 && EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) != 1)
    return -1;
  if (len > 0 && EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1) return -1;
  if (EVP_EncryptFinal_ex(c, out + n, &tail) != 1) return -1;
  // GCM ciphertext is as long as its plaintext, so the tag starts at out + len: a 1000-byte packet
  // fills 1016 bytes of out.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, k_tag_len, out + len) == 1 ? 0 : -1;
}

int zark_chan_aead::open(const uint8_t nonce[k_nonce_len], const uint8_t *aad, size_t aad_len,
                         const uint8_t *in, size_t len, uint8_t *out) {
  if (!m_ready || m_seal || len < k_tag_len || len > INT_MAX || aad_len > INT_MAX) return -1;
  EVP_CIPHER_CTX *c = m_ctx.get();
  const size_t body = len - k_tag_len;
  int n = 0;
  int tail = 0;
  // The tag is only read by OpenSSL; its interface takes it without const.
  uint8_t tag[k_tag_len];
  std::copy(in + body, in + len, tag);
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return -1;
  if (aad_len > 0 && EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) != 1)
    return -1;
  // Plaintext lands in out before the tag has been compared, so the caller may use it only after a
  // return of 0.
  if (body > 0 && EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(body)) != 1) return -1;
  // Must come before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, k_tag_len, tag) != 1) return -1;
  return EVP_DecryptFinal_ex(c, out + n, &tail) == 1 ? 0 : -1;
}

}  // namespace vel
