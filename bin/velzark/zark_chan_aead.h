/*
 * zark_chan_aead: one direction's AEAD of the encrypted data channel,
 * AES-256-GCM (NIST SP 800-38D) from OpenSSL 3, on the CPU's AES and
 * carry-less multiply instructions. Measured per packet, the way the tunnel
 * uses it (one nonce, the header as additional data, one packet, the tag),
 * it costs about half of what ChaCha20-Poly1305 does on the machines we
 * build on: a tunnel packet is too short for ChaCha's wide vector code to
 * pay for its set-up and the Poly1305 key block (bench/chan_cost.cc
 * measures both side by side). Both are constant-time in OpenSSL.
 * The key is set once; each packet then costs one nonce set-up, no
 * allocation. Not thread-safe: one object per direction, used under its
 * owner's lock. Pure computation: no socket; any thread.
 */
#ifndef ZARK_CHAN_AEAD_H
#define ZARK_CHAN_AEAD_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vel {

class zark_chan_aead {
 public:
  static constexpr size_t k_key_len = 32;
  static constexpr size_t k_nonce_len = 12;
  static constexpr size_t k_tag_len = 16;

  zark_chan_aead();
  // The context's copy of the key is wiped with it.
  ~zark_chan_aead();
  zark_chan_aead(const zark_chan_aead &) = delete;
  zark_chan_aead &operator=(const zark_chan_aead &) = delete;

  // seal: this object encrypts, else it decrypts. 0 or -1.
  int init(bool seal, const uint8_t key[k_key_len]);
  // Forgets the key (the context's copy is cleansed); init may follow.
  void wipe();
  bool ready() const { return m_ready; }
  // out: len bytes of ciphertext followed by the tag. 0 or -1.
  int seal(const uint8_t nonce[k_nonce_len], const uint8_t *aad, size_t aad_len, const uint8_t *in,
           size_t len, uint8_t *out);
  // in: ciphertext and tag (len >= k_tag_len); out: len - k_tag_len bytes.
  // -1 when the tag does not match (out is then garbage) or on an error.
  int open(const uint8_t nonce[k_nonce_len], const uint8_t *aad, size_t aad_len, const uint8_t *in,
           size_t len, uint8_t *out);

 private:
  struct ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, ctx_free> m_ctx;
  bool m_seal = false;
  bool m_ready = false;
};

}  // namespace vel

#endif
