/*
 * zark_chan_keys: the key schedule of the encrypted data channel. Each side
 * makes a fresh X25519 key pair per session and announces the public half
 * in one attribute line of its ICE description; peers that do not know the
 * line skip it, and a description without it means a plain channel.
 *
 *   shared  = X25519(own private key, peer's public key)
 *   okm     = HKDF-SHA256(ikm = shared, salt = session identifier,
 *                         info = label | client's public key | exit node's)
 *   okm[0..32)  seals client -> exit node, okm[32..64) exit node -> client
 *
 * The session identifier comes from the signalling server and differs per
 * session, so even a reused key pair would not repeat a key.
 * Pure computation on OpenSSL's EVP interface: no socket, no lock; any
 * thread. Secrets are wiped when their holders go.
 */
#ifndef ZARK_CHAN_KEYS_H
#define ZARK_CHAN_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vel {

inline constexpr size_t k_chan_key_len = 32;
using zark_chan_pub = std::array<uint8_t, k_chan_key_len>;

// The attribute of our description that carries the public key, as 64
// lower-case hex digits. It names the data channel's whole suite (key
// agreement and AEAD): a build with another suite announces another name,
// which this one skips like any unknown line, so the two fall back to the
// plain channel instead of dropping each other's datagrams.
inline constexpr std::string_view k_chan_key_attr = "a=x-velzark-x25519-aes256gcm:";

// One session's own key pair; the private half is wiped on destruction.
class zark_chan_keypair {
 public:
  zark_chan_keypair() = default;
  ~zark_chan_keypair();
  zark_chan_keypair(const zark_chan_keypair &) = delete;
  zark_chan_keypair &operator=(const zark_chan_keypair &) = delete;

  // A fresh pair from the system's random source. 0 or -1.
  int generate();
  // A given private key (known-answer tests). 0 or -1.
  int set_private(const uint8_t priv[k_chan_key_len]);
  const zark_chan_pub &pub() const { return m_pub; }
  // X25519 with the peer's public key. -1 when OpenSSL refuses or the result
  // is all zeros (a low-order point a peer may send to force a known key).
  int agree(const zark_chan_pub &peer, uint8_t shared[k_chan_key_len]) const;

 private:
  std::array<uint8_t, k_chan_key_len> m_priv{};
  zark_chan_pub m_pub{};
  bool m_set = false;
};

// The two directions' keys; wiped on destruction.
struct zark_chan_keys {
  std::array<uint8_t, k_chan_key_len> send{};
  std::array<uint8_t, k_chan_key_len> recv{};
  zark_chan_keys() = default;
  ~zark_chan_keys();
  zark_chan_keys(const zark_chan_keys &) = delete;
  zark_chan_keys &operator=(const zark_chan_keys &) = delete;
};

// HKDF-SHA256 of RFC 5869 (for the known-answer test as well). 0 or -1.
int zark_chan_hkdf(const uint8_t *ikm, size_t ikm_len, const uint8_t *salt, size_t salt_len,
                   const uint8_t *info, size_t info_len, uint8_t *out, size_t out_len);

// Both directions' keys for one side. is_client: which direction is ours to
// send. 0 or -1.
int zark_chan_derive(const zark_chan_keypair &own, const zark_chan_pub &peer,
                     std::string_view session, bool is_client, zark_chan_keys *out);

// The attribute line (without a line ending) for a public key.
std::string zark_chan_key_line(const zark_chan_pub &pub);
// The key of the first key line of a description; nothing when there is
// none or that line is malformed. A malformed line counts as none: the peer
// then gets the plain channel, which every peer can speak.
std::optional<zark_chan_pub> zark_chan_find_key(std::string_view description);

}  // namespace vel

#endif
