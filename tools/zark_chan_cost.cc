/*
 * zark_chan_cost: what the encrypted data channel costs per packet on this
 * machine, beside the same framing with ChaCha20-Poly1305, measured in the
 * same run. Each round seals a batch of packets with one side's channel and
 * opens them with the other's (the tunnel's own code: counter, nonce, AEAD,
 * replay window); the reference does the same calls on OpenSSL's
 * ChaCha20-Poly1305. The rounds alternate between the two, so a busy
 * machine slows both alike. Sizes: a TCP ACK, a mid-sized packet, and a
 * full one at the tunnel's MTU.
 *
 * Usage: zark_chan_cost [ROUNDS]   (default 30; prints ns per packet, median)
 * Threads: one.
 */
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "zark_chan.h"
#include "zark_chan_keys.h"

namespace {

using vel::zark_chan;
using clock_type = std::chrono::steady_clock;

constexpr size_t k_batch = 2000;

double ns_per_packet(clock_type::time_point t0, clock_type::time_point t1) {
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(k_batch);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The tunnel's channel: a seals, b opens.
struct tunnel_pair {
  zark_chan a, b;
  bool ok = false;
  tunnel_pair() {
    vel::zark_chan_keypair client, server;
    vel::zark_chan_keys ck, sk;
    ok = client.generate() == 0 && server.generate() == 0 &&
         vel::zark_chan_derive(client, server.pub(), "cost", true, &ck) == 0 &&
         vel::zark_chan_derive(server, client.pub(), "cost", false, &sk) == 0 &&
         a.start_encrypted(ck) == 0 && b.start_encrypted(sk) == 0;
  }
  // One batch each way; false when a packet did not come through.
  bool round(const std::vector<uint8_t> &packet, std::vector<std::vector<uint8_t>> &sealed,
             std::vector<uint8_t> &opened, double *seal_ns, double *open_ns) {
    auto t0 = clock_type::now();
    for (auto &d : sealed)
      if (a.seal(packet.data(), packet.size(), d.data(), d.size()) < 0) return false;
    auto t1 = clock_type::now();
    zark_chan::drop why;
    const size_t len = packet.size() + zark_chan::k_overhead;
    for (auto &d : sealed)
      if (b.open(d.data(), len, opened.data(), opened.size(), &why) < 0) return false;
    auto t2 = clock_type::now();
    *seal_ns = ns_per_packet(t0, t1);
    *open_ns = ns_per_packet(t1, t2);
    return true;
  }
};

// ChaCha20-Poly1305 with the same framing and the same EVP calls as the
// channel's cipher (nonce, additional data, text, tag); no replay window.
struct chacha_pair {
  struct ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, ctx_free> enc{EVP_CIPHER_CTX_new()}, dec{EVP_CIPHER_CTX_new()};
  uint64_t counter = 0;
  bool ok = false;
  chacha_pair() {
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; i++) key[i] = uint8_t(i * 7 + 1);
    ok = enc && dec &&
         EVP_CipherInit_ex(enc.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr, 1) == 1 &&
         EVP_CipherInit_ex(dec.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr, 0) == 1;
  }
  static void nonce_of(const uint8_t *header, uint8_t nonce[12]) {
    std::fill(nonce, nonce + 4, 0);
    std::copy(header, header + 8, nonce + 4);
  }
  bool seal(const std::vector<uint8_t> &packet, uint8_t *out) {
    uint64_t c = counter++;
    for (int i = 7; i >= 0; i--, c >>= 8) out[i] = uint8_t(c);
    uint8_t nonce[12];
    nonce_of(out, nonce);
    int n = 0, tail = 0;
    return EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(enc.get(), nullptr, &n, out, 8) == 1 &&
           EVP_EncryptUpdate(enc.get(), out + 8, &n, packet.data(), int(packet.size())) == 1 &&
           EVP_EncryptFinal_ex(enc.get(), out + 8 + n, &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + 8 + packet.size()) == 1;
  }
  bool open(const uint8_t *in, size_t len, uint8_t *out) {
    uint8_t nonce[12];
    nonce_of(in, nonce);
    uint8_t tag[16];
    std::copy(in + len - 16, in + len, tag);
    int n = 0, tail = 0;
    return EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(dec.get(), nullptr, &n, in, 8) == 1 &&
           EVP_DecryptUpdate(dec.get(), out, &n, in + 8, int(len - 24)) == 1 &&
           EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(dec.get(), out + n, &tail) == 1;
  }
  bool round(const std::vector<uint8_t> &packet, std::vector<std::vector<uint8_t>> &sealed,
             std::vector<uint8_t> &opened, double *seal_ns, double *open_ns) {
    auto t0 = clock_type::now();
    for (auto &d : sealed)
      if (!seal(packet, d.data())) return false;
    auto t1 = clock_type::now();
    for (auto &d : sealed)
      if (!open(d.data(), packet.size() + 24, opened.data())) return false;
    auto t2 = clock_type::now();
    *seal_ns = ns_per_packet(t0, t1);
    *open_ns = ns_per_packet(t1, t2);
    return true;
  }
};

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 30;
  if (rounds < 1 || rounds > 100000) {
    fprintf(stderr, "usage: zark_chan_cost [ROUNDS]   (1 to 100000)\n");
    return 2;
  }
  tunnel_pair tunnel;
  chacha_pair chacha;
  if (!tunnel.ok || !chacha.ok) {
    fprintf(stderr, "zark_chan_cost: the ciphers could not be set up\n");
    return 1;
  }
  printf("ns per packet, median of %d alternating rounds of %zu packets\n", rounds, k_batch);
  printf("%-8s %28s %28s\n", "", "tunnel (AES-256-GCM)", "ChaCha20-Poly1305");
  printf("%-8s %13s %14s %13s %14s\n", "bytes", "seal", "open", "seal", "open");
  for (size_t size : {40, 576, 1000}) {
    std::vector<uint8_t> packet(size, 0x45), opened(size + 64);
    std::vector<std::vector<uint8_t>> sealed(k_batch,
                                             std::vector<uint8_t>(size + zark_chan::k_overhead));
    std::vector<double> ts, to, cs, co;
    for (int r = 0; r < rounds; r++) {
      double s = 0, o = 0;
      if (!tunnel.round(packet, sealed, opened, &s, &o)) {
        fprintf(stderr, "zark_chan_cost: a packet of the tunnel's channel did not open\n");
        return 1;
      }
      ts.push_back(s);
      to.push_back(o);
      if (!chacha.round(packet, sealed, opened, &s, &o)) {
        fprintf(stderr, "zark_chan_cost: a ChaCha20-Poly1305 packet did not open\n");
        return 1;
      }
      cs.push_back(s);
      co.push_back(o);
    }
    printf("%-8zu %13.0f %14.0f %13.0f %14.0f\n", size, median(ts), median(to), median(cs),
           median(co));
  }
  return 0;
}
