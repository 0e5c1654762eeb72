/*
 * Tests of the data channel's pure parts: X25519 (RFC 7748), HKDF-SHA256
 * (RFC 5869) and AES-256-GCM (test cases 13 and 16 of McGrew and Viega's
 * paper that defines GCM) against their published vectors, the key
 * schedule's two directions, the key line of a description, the replay
 * window as a table, and the framing: what is opened, and what is dropped
 * (and why) when a datagram was changed, cut, repeated or left behind.
 * Threads: the test thread only.
 */
#include "zark_chan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zark_chan_aead.h"
#include "zark_chan_keys.h"
#include "zark_chan_policy.h"
#include "zark_replay_window.h"

namespace vel {
namespace {

// Turns pairs of hex digits into bytes, so "0b1c" gives 0x0b and 0x1c. Writing the bound as i + 1
// < size keeps an empty string from wrapping below zero, and leaves out a last digit that has no
// partner.
std::vector<uint8_t> hex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies a container of bytes into a vector, so that a fixed-size key can be compared with what
// hex returns.
template <class C>
std::vector<uint8_t> bytes(const C &c) {
  return std::vector<uint8_t>(c.begin(), c.end());
}

// The text must not hold more bytes than a public key, since the copy is bounded by the text and
// not by the array. A shorter one leaves the rest of the key zero.
zark_chan_pub pub_of(const std::string &h) {
  zark_chan_pub p{};
  std::vector<uint8_t> v = hex(h);
  std::copy(v.begin(), v.end(), p.begin());
  return p;
}

/* ---- Known answers ------------------------------------------------------ */

TEST(ZarkChanKeys, X25519MatchesRfc7748) {
  // Section 6.1: Alice and Bob.
  zark_chan_keypair alice, bob;
  // Setting the private key also works out the public one, which is why pub() can be checked below
  // without a further call.
  ASSERT_EQ(alice.set_private(
                hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data()),
            0);
  ASSERT_EQ(bob.set_private(
                hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").data()),
            0);
  EXPECT_EQ(bytes(alice.pub()),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bytes(bob.pub()),
            hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const std::vector<uint8_t> shared =
      hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  uint8_t out[k_chan_key_len];
  // Each side combines its own private key with the other's public key. Both results are compared
  // with the published secret and not just with each other, as two equal but wrong answers would
  // agree too.
  ASSERT_EQ(alice.agree(bob.pub(), out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + k_chan_key_len), shared);
  ASSERT_EQ(bob.agree(alice.pub(), out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + k_chan_key_len), shared);

  // Section 5.2: the first scalar and u-coordinate.
  zark_chan_keypair k;
  // This scalar is not yet in the form X25519 uses: the low three bits of the first byte and the
  // top bit of the last are cleared and the next bit set, so a5 counts as a0 and c4 as 44. The
  // vector matches only if that is done.
  ASSERT_EQ(
      k.set_private(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data()),
      0);
  ASSERT_EQ(
      k.agree(pub_of("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + k_chan_key_len),
            hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
}

TEST(ZarkChanKeys, LowOrderPeerKeysAreRefused) {
  // Points of small order give an all-zero secret that anyone could know.
  zark_chan_keypair own;
  ASSERT_EQ(own.generate(), 0);
  uint8_t out[k_chan_key_len];
  // The text is little-endian, so these are the u-coordinates 0 and 1. X25519 scalars are
  // multiples of 8, which takes both points to the zero result whatever the private key is; agree
  // must report that and not hand out the secret.
  for (const char *u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_EQ(own.agree(pub_of(u), out), -1) << u;
  // A pair that was neither generated nor set has no private key to agree with, even when the
  // peer's key is good.
  zark_chan_keypair unset;
  EXPECT_EQ(unset.agree(own.pub(), out), -1);
}

TEST(ZarkChanKeys, HkdfMatchesRfc5869) {
  // Test case 1.
  const std::vector<uint8_t> ikm(22, 0x0b);
  const std::vector<uint8_t> salt = hex("000102030405060708090a0b0c");
  const std::vector<uint8_t> info = hex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes are more than one SHA-256 output of 32, so the expansion has to run a second round
  // and cut it to 10 bytes.
  std::vector<uint8_t> okm(42);
  ASSERT_EQ(zark_chan_hkdf(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                           info.size(), okm.data(), okm.size()),
            0);
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                     "87185865"));
}

TEST(ZarkChanAead, Aes256GcmMatchesPublishedVectors) {
  // Test case 16: a 60-byte text with 20 bytes of additional data.
  const std::vector<uint8_t> key =
      hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::vector<uint8_t> nonce = hex("cafebabefacedbaddecaf888");
  const std::vector<uint8_t> aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::vector<uint8_t> plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf"
          "0e2449a6b525b16aedf5aa0de657ba637b39");
  // The sealed form is the 60 bytes of ciphertext followed by the 16-byte tag, 76 in all, the same
  // layout that open expects.
  const std::vector<uint8_t> want =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b0"
          "8b1056828838c5f61e6393ba7a0abcc9f662"
          "76fc6ece0f4e1768cddf8853bb2d551b");
  {
    // Test case 13: zero key and nonce, nothing to seal: the tag alone.
    const std::vector<uint8_t> zero_key(32), zero_nonce(12);
    zark_chan_aead empty;
    ASSERT_EQ(empty.init(true, zero_key.data()), 0);
    std::vector<uint8_t> tag(zark_chan_aead::k_tag_len);
    // With a length of 0 the pointers for additional data and text may be null. Only the tag is
    // written, so the output needs k_tag_len bytes and no more.
    ASSERT_EQ(empty.seal(zero_nonce.data(), nullptr, 0, nullptr, 0, tag.data()), 0);
    EXPECT_EQ(tag, hex("530f8afbc74536b9a963b4f1c4cb738b"));
  }
  // An object is set up for one direction by the first argument of init: true to seal, false to
  // open. A round trip therefore takes two of them with the same key.
  zark_chan_aead seal, open;
  ASSERT_EQ(seal.init(true, key.data()), 0);
  ASSERT_EQ(open.init(false, key.data()), 0);
  std::vector<uint8_t> out(plain.size() + zark_chan_aead::k_tag_len);
  ASSERT_EQ(seal.seal(nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), out.data()),
            0);
  EXPECT_EQ(out, want);
  std::vector<uint8_t> back(plain.size());
  ASSERT_EQ(open.open(nonce.data(), aad.data(), aad.size(), want.data(), want.size(), back.data()),
            0);
  EXPECT_EQ(back, plain);
  // The additional data is authenticated too.
  std::vector<uint8_t> other_aad = aad;
  // The ciphertext and tag stay as they were, so the changed bit in the additional data is the
  // only possible cause of the failure.
  other_aad[0] ^= 1;
  EXPECT_EQ(open.open(nonce.data(), other_aad.data(), other_aad.size(), want.data(), want.size(),
                      back.data()),
            -1);
  // A direction's object does only its own job; a wiped one neither.
  EXPECT_EQ(open.seal(nonce.data(), aad.data(), aad.size(), back.data(), 1, out.data()), -1);
  // Wiping ends the use of the object: the same call that worked before now fails, until then it
  // had a key.
  seal.wipe();
  EXPECT_EQ(seal.seal(nonce.data(), aad.data(), aad.size(), back.data(), 1, out.data()), -1);
}

/* ---- Key schedule and key line ----------------------------------------------- */

TEST(ZarkChanKeys, EachDirectionHasItsOwnKeyAndBothSidesAgree) {
  zark_chan_keypair client, server;
  ASSERT_EQ(client.generate(), 0);
  ASSERT_EQ(server.generate(), 0);
  zark_chan_keys c, s, other_session;
  // Both ends must pass the same session text and opposite values of the flag that tells the
  // client from the server. The flag decides which of the two derived keys is for sending, so one
  // side's send key is the other's recv key.
  ASSERT_EQ(zark_chan_derive(client, server.pub(), "6f1c-uuid", true, &c), 0);
  ASSERT_EQ(zark_chan_derive(server, client.pub(), "6f1c-uuid", false, &s), 0);
  EXPECT_EQ(c.send, s.recv);
  EXPECT_EQ(c.recv, s.send);
  // If both directions shared a key, a datagram sent back to its sender would open there.
  EXPECT_NE(c.send, c.recv);
  // The key pairs are the same as before and only the session text differs, so this shows that the
  // text alone is enough to change both keys.
  ASSERT_EQ(zark_chan_derive(client, server.pub(), "7a2d-uuid", true, &other_session), 0);
  EXPECT_NE(other_session.send, c.send);
  EXPECT_NE(other_session.recv, c.recv);
}

TEST(ZarkChanKeys, KeyLineIsFoundOnlyWhenWellFormed) {
  const zark_chan_pub key =
      pub_of("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string line = zark_chan_key_line(key);
  EXPECT_EQ(line,
            "a=x-velzark-x25519-aes256gcm:"
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\n";
  struct key_case {
    const char *name;
    std::string description;
    bool found;
  };
  // The rows vary one thing at a time around a good line. Cutting two digits leaves 31 bytes and
  // adding "00" makes 33, and both are refused rather than cut or filled up. Either line ending
  // will do, the last line may lack one, and the digits may be in upper case. A space before "a="
  // is enough to hide the line.
  const std::vector<key_case> cases = {
      {"crlf", ice + line + "\r\n", true},
      {"lf, no final ending", "a=ice-ufrag:abcd\n" + line, true},
      {"upper-case digits",
       ice + "a=x-velzark-x25519-aes256gcm:"
             "DE9EDB7D7B7DC1B4D35B61C2ECE435373F8343C85B78674DADFC7E146F882B4F\r\n",
       true},
      {"none", ice, false},
      {"empty", "", false},
      {"short", ice + line.substr(0, line.size() - 2) + "\r\n", false},
      {"long", ice + line + "00\r\n", false},
      {"not hex", ice + line.substr(0, line.size() - 1) + "g\r\n", false},
      {"not at line start", ice + " " + line + "\r\n", false},
  };
  for (const key_case &c : cases) {
    std::optional<zark_chan_pub> got = zark_chan_find_key(c.description);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    // The value is read only when there is one, so a row that fails the check above does not go on
    // to use an empty optional.
    if (got && c.found) {
      EXPECT_EQ(*got, key) << c.name;
    }
  }
}

/* ---- Replay window ----------------------------------------------------------- */

TEST(ZarkReplayWindow, Table) {
  using v = zark_replay_window::verdict;
  constexpr uint64_t w = zark_replay_window::k_size;
  struct step {
    uint64_t counter;
    v want;
  };
  struct window_case {
    const char *name;
    std::vector<step> steps;  // each fresh one is taken
  };
  // With M the highest counter taken and w the size, the window spans M - w + 1 to M; anything
  // lower is too old. After w is taken, 1 is still inside and 0 is not. After 10 * w it starts at
  // 9 * w + 1, so 9 * w is refused. After w + 100 it starts at 101: w - 1 is still remembered as a
  // duplicate, while w + 99, skipped by the slide, is fresh.
  const std::vector<window_case> cases = {
      {"in order", {{0, v::fresh}, {1, v::fresh}, {2, v::fresh}, {3, v::fresh}}},
      {"reordered within the window",
       {{5, v::fresh}, {2, v::fresh}, {4, v::fresh}, {0, v::fresh}, {3, v::fresh}, {1, v::fresh}}},
      {"duplicate", {{0, v::fresh}, {1, v::fresh}, {1, v::duplicate}, {0, v::duplicate}}},
      {"oldest still inside", {{w, v::fresh}, {1, v::fresh}, {1, v::duplicate}}},
      {"too old", {{w, v::fresh}, {0, v::too_old}, {w + 5, v::fresh}, {5, v::too_old}}},
      {"far ahead clears the window",
       {{3, v::fresh},
        {10 * w, v::fresh},
        {10 * w - 1, v::fresh},
        {3, v::too_old},
        {10 * w, v::duplicate},
        {9 * w + 1, v::fresh},
        {9 * w, v::too_old}}},
      {"slides by part of a window",
       {{0, v::fresh},
        {w - 1, v::fresh},
        {w + 100, v::fresh},
        {w - 1, v::duplicate},
        {w + 99, v::fresh},
        {101, v::fresh},
        {100, v::too_old}}},
      {"bits reused after a slide",
       {{1, v::fresh},
        {w + 1, v::fresh},
        {w + 2, v::fresh},
        {2 * w + 1, v::fresh},
        {w + 2, v::duplicate},
        {w + 3, v::fresh}}},
      {"the last counter never counts", {{UINT64_MAX, v::too_old}, {UINT64_MAX - 1, v::fresh}}},
  };
  for (const window_case &c : cases) {
    zark_replay_window win;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const step &s = c.steps[i];
      // judge only answers and changes nothing, so asking twice gives the same verdict; take is
      // what marks the counter and moves the window. Keeping them apart lets a caller check a
      // datagram before its counter counts.
      EXPECT_EQ(win.judge(s.counter), s.want) << c.name << ", step " << i << ": " << s.counter;
      if (win.judge(s.counter) == v::fresh) win.take(s.counter);
    }
  }
}

/* ---- Framing -------------------------------------------------------------------- */

// Two ends of one encrypted channel: a seals, b opens.
struct chan_pair {
  zark_chan a, b;
  // The two derivations differ only in whose private key is used and in the client flag, which
  // makes a's sending key b's receiving key. EXPECT is used because the ASSERT macros return from
  // the function, which a constructor or a function with a result does not allow.
  chan_pair() {
    zark_chan_keypair client, server;
    EXPECT_EQ(client.generate(), 0);
    EXPECT_EQ(server.generate(), 0);
    zark_chan_keys ck, sk;
    EXPECT_EQ(zark_chan_derive(client, server.pub(), "s", true, &ck), 0);
    EXPECT_EQ(zark_chan_derive(server, client.pub(), "s", false, &sk), 0);
    EXPECT_EQ(a.start_encrypted(ck), 0);
    EXPECT_EQ(b.start_encrypted(sk), 0);
  }
  // The buffer has exactly the room needed, packet plus overhead, and the length that seal returns
  // must fill it. Each call spends one of the sender's counters.
  std::vector<uint8_t> seal(const std::string &packet, zark_chan &from) {
    std::vector<uint8_t> d(packet.size() + zark_chan::k_overhead);
    long n = from.seal(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), d.data(),
                       d.size());
    EXPECT_EQ(n, static_cast<long>(d.size()));
    return d;
  }
  // The packet, or the reason for the drop as text.
  std::string open(const std::vector<uint8_t> &d, zark_chan &to) {
    std::vector<uint8_t> out(d.size());
    zark_chan::drop why = zark_chan::drop::none;
    long n = to.open(d.data(), d.size(), out.data(), out.size(), &why);
    // Only a negative length means a drop. Zero is a good result, the empty packet, and comes back
    // as an empty string.
    if (n < 0) return "drop " + std::to_string(static_cast<int>(why));
    EXPECT_EQ(why, zark_chan::drop::none);
    return std::string(out.begin(), out.begin() + n);
  }
};

// Builds the same text that chan_pair::open returns for a drop, so one comparison covers both the
// failure and its reason.
std::string dropped(zark_chan::drop why) { return "drop " + std::to_string(static_cast<int>(why)); }

TEST(ZarkChan, PacketsTravelBothWaysAndGrowByTheOverhead) {
  chan_pair p;
  const std::string packet(1000, 'E');
  std::vector<uint8_t> d = p.seal(packet, p.a);
  // The overhead is 24 bytes, 8 for the counter in front and 16 for the tag behind, so 1000 bytes
  // become 1024.
  EXPECT_EQ(d.size(), 1024u);
  // Finding no run of eight letters shows that the packet does not travel in the clear.
  EXPECT_EQ(std::string(d.begin(), d.end()).find("EEEEEEEE"), std::string::npos);
  EXPECT_EQ(p.open(d, p.b), packet);
  EXPECT_EQ(p.open(p.seal("back", p.b), p.a), "back");
  EXPECT_EQ(p.open(p.seal("", p.a), p.b), "");
  // A direction's own datagram does not open on its own side.
  EXPECT_EQ(p.open(p.seal("x", p.a), p.a), dropped(zark_chan::drop::auth));
  // Side a sealed the long packet, the empty one and "x". The datagram sealed by b is not counted
  // here, and opening does not count either.
  EXPECT_EQ(p.a.sent(), 3u);
}

TEST(ZarkChan, ChangedCutRepeatedOrLateDatagramsAreDroppedAndCounted) {
  using d = zark_chan::drop;
  // spoil gets its own copy of a good datagram and returns the damaged one, so the original can
  // still be opened afterwards.
  struct bad_case {
    const char *name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> spoil;
    zark_chan::drop why;
  };
  // Byte 7 is the last of the counter, byte 20 lies in the encrypted text and the last byte
  // belongs to the tag. Length alone decides only below the overhead of 24 bytes, so 23 bytes or
  // none are malformed. A datagram cut or grown by one byte is still long enough to be tried and
  // fails on its tag, and so does the 60-byte IPv4 packet, whose first 8 bytes are read as a
  // counter.
  const std::vector<bad_case> cases = {
      {"counter changed",
       [](std::vector<uint8_t> v) {
         v[7] ^= 1;
         return v;
       },
       d::auth},
      {"body changed",
       [](std::vector<uint8_t> v) {
         v[20] ^= 0x80;
         return v;
       },
       d::auth},
      {"tag changed",
       [](std::vector<uint8_t> v) {
         v.back() ^= 1;
         return v;
       },
       d::auth},
      {"cut by one byte",
       [](std::vector<uint8_t> v) {
         v.pop_back();
         return v;
       },
       d::auth},
      {"longer by one byte",
       [](std::vector<uint8_t> v) {
         v.push_back(0);
         return v;
       },
       d::auth},
      {"shorter than the overhead",
       [](std::vector<uint8_t> v) {
         v.resize(zark_chan::k_overhead - 1);
         return v;
       },
       d::malformed},
      {"empty", [](std::vector<uint8_t>) { return std::vector<uint8_t>(); }, d::malformed},
      {"a plain IPv4 packet",
       [](std::vector<uint8_t>) {
         std::vector<uint8_t> v(60, 0);
         v[0] = 0x45;
         return v;
       },
       d::auth},
  };
  // One pair serves the whole table, so the window and the drop counts of b carry over from row to
  // row. A forged counter that moved the window would spoil the genuine datagrams that follow.
  chan_pair p;
  uint64_t auth = 0, malformed = 0;
  for (const bad_case &c : cases) {
    std::vector<uint8_t> good = p.seal("payload of " + std::string(c.name), p.a);
    EXPECT_EQ(p.open(c.spoil(good), p.b), dropped(c.why)) << c.name;
    (c.why == d::auth ? auth : malformed)++;
    // The forged copy moved nothing: the real one still opens.
    EXPECT_EQ(p.open(good, p.b), "payload of " + std::string(c.name)) << c.name;
  }
  // Replayed, and fallen behind the window.
  std::vector<uint8_t> first = p.seal("first", p.a);
  EXPECT_EQ(p.open(first, p.b), "first");
  EXPECT_EQ(p.open(first, p.b), dropped(d::duplicate));
  std::vector<uint8_t> late = p.seal("late", p.a);
  std::vector<uint8_t> last;
  // The loop runs k_size + 1 times. If "late" has counter n, the last datagram has n + k_size + 1,
  // and opening it moves the start of the window to n + 2. The ones in between are never opened,
  // as a single datagram is enough to move the window.
  for (uint64_t i = 0; i <= zark_replay_window::k_size; i++) last = p.seal("n", p.a);
  EXPECT_EQ(p.open(last, p.b), "n");
  EXPECT_EQ(p.open(late, p.b), dropped(d::too_old));

  zark_chan::counts c = p.b.dropped();
  // The expected totals were tallied while the table ran, so a new row needs no change here.
  // Opening a good datagram must not add to any of them.
  EXPECT_EQ(c.auth, auth);
  EXPECT_EQ(c.malformed, malformed);
  EXPECT_EQ(c.duplicate, 1u);
  EXPECT_EQ(c.too_old, 1u);
}

TEST(ZarkChan, StoppedOrPlainChannelsNeitherSealNorOpen) {
  chan_pair p;
  // Sealed while the channel was still running, so the datagram itself is good and the later
  // refusal can only come from b being stopped.
  std::vector<uint8_t> d = p.seal("x", p.a);
  p.a.stop();
  p.b.stop();
  EXPECT_EQ(p.a.state(), zark_chan::mode::closed);
  std::vector<uint8_t> out(64);
  // One byte needs 25 bytes of room and 63 are offered, so the state of the channel is the only
  // reason to refuse.
  EXPECT_EQ(p.a.seal(out.data(), 1, out.data() + 1, 63), -1);
  EXPECT_EQ(p.open(d, p.b), dropped(zark_chan::drop::closed));
  // A new channel is plain until start_encrypted gives it keys. It has nothing to seal with, so
  // the call fails instead of passing the packet through unencrypted.
  zark_chan plain;
  EXPECT_EQ(plain.state(), zark_chan::mode::plain);
  EXPECT_EQ(plain.seal(out.data(), 1, out.data() + 1, 63), -1);
  // Too little room is refused before a counter is spent.
  chan_pair q;
  // 40 bytes need 64 with the overhead, and the call offers 63.
  EXPECT_EQ(q.a.seal(out.data(), 40, out.data(), 40 + zark_chan::k_overhead - 1), -1);
  EXPECT_EQ(q.a.sent(), 0u);
}

TEST(ZarkChanPolicy, RequiredEncryptionRefusesEveryPlainChannel) {
  using v = zark_chan_verdict;
  struct policy_case {
    bool required, own_key, peer_key;
    v verdict;
  };
  // The rows cover all eight combinations. Encryption takes both keys; when it is not required,
  // lacking either one falls back to plain. When it is required, the refusal tells whose key is
  // missing, and a missing peer key takes precedence over a missing own key.
  const policy_case cases[] = {
      {false, true, true, v::encrypted},
      {false, true, false, v::plain},
      {false, false, true, v::plain},
      {false, false, false, v::plain},
      {true, true, true, v::encrypted},
      {true, true, false, v::refused_peer},
      {true, false, true, v::refused_own_key},
      // Both missing: the exit node is named, another one may encrypt.
      {true, false, false, v::refused_peer},
  };
  for (const policy_case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "required " << c.required << " own " << c.own_key << " peer " << c.peer_key);
    EXPECT_EQ(zark_chan_judge(c.required, c.own_key, c.peer_key), c.verdict);
  }
}

}  // namespace
}  // namespace vel
