/*
 * zark_chan_keys: X25519 and HKDF-SHA256 through OpenSSL's EVP interface
 * (see zark_chan_keys.h). Any thread.
 */
#include "zark_chan_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace vel {

namespace {

struct pkey_free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// Goes into the HKDF info, so both peers need the identical text; changing a letter gives them
// different keys.
constexpr std::string_view k_label = "velzark data channel x25519 aes256gcm";

// Returns the digit's value, or -1 for a character that is not hex. Both letter cases are
// accepted, though zark_chan_key_line writes lower case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

zark_chan_keypair::~zark_chan_keypair() { OPENSSL_cleanse(m_priv.data(), m_priv.size()); }

// Computes the public half from the private bytes and keeps both raw; agree builds a fresh OpenSSL
// key from them at each call. m_set turns true only at the end, so agree refuses a pair whose
// first set-up failed.
int zark_chan_keypair::set_private(const uint8_t priv[k_chan_key_len]) {
  pkey_ptr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, k_chan_key_len));
  if (!key) return -1;
  size_t len = m_pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), m_pub.data(), &len) != 1 || len != m_pub.size())
    return -1;
  std::copy(priv, priv + k_chan_key_len, m_priv.begin());
  m_set = true;
  return 0;
}

int zark_chan_keypair::generate() {
  std::array<uint8_t, k_chan_key_len> priv;
  int rc = RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())) == 1
               ? set_private(priv.data())
               : -1;
  // Runs on success and failure alike: the pair holds its own copy by now, and this one must not
  // stay on the stack.
  OPENSSL_cleanse(priv.data(), priv.size());
  return rc;
}

int zark_chan_keypair::agree(const zark_chan_pub &peer, uint8_t shared[k_chan_key_len]) const {
  if (!m_set) return -1;
  pkey_ptr own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, m_priv.data(), m_priv.size()));
  pkey_ptr other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return -1;
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  size_t len = k_chan_key_len;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared, &len) != 1 || len != k_chan_key_len)
    return -1;
  // X25519 yields all zeros for a peer key of small order, whatever our private key is, so such a
  // result is refused. ORing all the bytes without an early exit keeps the timing independent of
  // the secret.
  uint8_t any = 0;
  for (size_t i = 0; i < k_chan_key_len; i++) any |= shared[i];
  return any != 0 ? 0 : -1;
}

zark_chan_keys::~zark_chan_keys() {
  OPENSSL_cleanse(send.data(), send.size());
  OPENSSL_cleanse(recv.data(), recv.size());
}

// Extract and expand in one call, the default mode of OpenSSL's HKDF. Succeeds only when exactly
// out_len bytes came out; with SHA-256 the limit is 255 × 32 = 8160.
int zark_chan_hkdf(const uint8_t *ikm, size_t ikm_len, const uint8_t *salt, size_t salt_len,
                   const uint8_t *info, size_t info_len, uint8_t *out, size_t out_len) {
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(salt_len)) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm, static_cast<int>(ikm_len)) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(info_len)) != 1)
    return -1;
  size_t len = out_len;
  return EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == out_len ? 0 : -1;
}

// Turns the X25519 secret into one key per direction. The session text is the HKDF salt, so both
// sides must pass the same bytes, and exactly one of them must set is_client. On failure *out is
// left untouched.
int zark_chan_derive(const zark_chan_keypair &own, const zark_chan_pub &peer,
                     std::string_view session, bool is_client, zark_chan_keys *out) {
  // Both sides must put the same bytes into the key schedule, so the order
  // of the public keys follows the roles, not "own" and "peer".
  const zark_chan_pub &client_pub = is_client ? own.pub() : peer;
  const zark_chan_pub &server_pub = is_client ? peer : own.pub();
  std::string info(k_label);
  info.append(reinterpret_cast<const char *>(client_pub.data()), client_pub.size());
  info.append(reinterpret_cast<const char *>(server_pub.data()), server_pub.size());

  std::array<uint8_t, k_chan_key_len> shared;
  std::array<uint8_t, 2 * k_chan_key_len> okm;
  int rc = own.agree(peer, shared.data());
  if (rc == 0)
    rc = zark_chan_hkdf(shared.data(), shared.size(),
                        reinterpret_cast<const uint8_t *>(session.data()), session.size(),
                        reinterpret_cast<const uint8_t *>(info.data()), info.size(), okm.data(),
                        okm.size());
  if (rc == 0) {
    // The first half of the output protects client to server, the second half server to client.
    // The client thus sends with bytes 0-31 and receives with 32-63; the server does the reverse,
    // so one side's send key is the other's recv key.
    const uint8_t *c2s = okm.data();
    const uint8_t *s2c = okm.data() + k_chan_key_len;
    std::copy(is_client ? c2s : s2c, (is_client ? c2s : s2c) + k_chan_key_len, out->send.begin());
    std::copy(is_client ? s2c : c2s, (is_client ? s2c : c2s) + k_chan_key_len, out->recv.begin());
  }
  // Reached on every path, since failures above only set rc: neither the shared secret nor the
  // derived bytes outlive the call.
  OPENSSL_cleanse(shared.data(), shared.size());
  OPENSSL_cleanse(okm.data(), okm.size());
  return rc;
}

std::string zark_chan_key_line(const zark_chan_pub &pub) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string line(k_chan_key_attr);
  for (uint8_t b : pub) {
    line += k_hex[b >> 4];
    line += k_hex[b & 0xf];
  }
  return line;
}

// Scans line by line, and the first line that starts with the key attribute decides: if its value
// is malformed the result is empty, even when a valid key line follows.
std::optional<zark_chan_pub> zark_chan_find_key(std::string_view description) {
  size_t pos = 0;
  while (pos < description.size()) {
    size_t end = description.find('\n', pos);
    if (end == std::string_view::npos) end = description.size();
    std::string_view line = description.substr(pos, end - pos);
    // Steps over the newline. For a last line without one this lands past the end, which stops the
    // loop.
    pos = end + 1;
    // Lines may end in CRLF; a leftover carriage return would fail the exact length check below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, k_chan_key_attr.size()) != k_chan_key_attr) continue;
    std::string_view hex = line.substr(k_chan_key_attr.size());
    // Exactly two digits per byte, so a trailing space or a cut value is rejected.
    if (hex.size() != 2 * k_chan_key_len) return std::nullopt;
    zark_chan_pub pub;
    for (size_t i = 0; i < k_chan_key_len; i++) {
      int hi = hex_digit(hex[2 * i]);
      int lo = hex_digit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The high digit comes first, as in zark_chan_key_line: "3f" gives 3 << 4 | 15 = 63.
      pub[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return pub;
  }
  return std::nullopt;
}

}  // namespace vel
