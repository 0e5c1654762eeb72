/*
 * Tests of the batch slicing that every sender of a packet batch uses:
 * which slices a sender sees, and how a short or refused slice ends the
 * batch. Threads: the test thread alone.
 */
#include "zark_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel {
namespace {

TEST(ZarkPacket, SlicesGoInOrderAndAShortOrRefusedSliceEndsTheBatch) {
  // The sender takes, per call in turn, what `accept` says (a count, or an
  // error when negative); calls beyond the list take everything.
  struct {
    const char *name;
    size_t count;
    std::vector<int> accept;
    int want;
    std::vector<size_t> slices;  // the sizes the sender was handed
  } cases[] = {
      {"nothing", 0, {}, 0, {}},
      {"under one slice", 3, {}, 3, {3}},
      {"exactly one slice", 4, {}, 4, {4}},
      {"three slices, the last short", 10, {}, 10, {4, 4, 2}},
      {"a full buffer in the second slice", 10, {4, 1}, 5, {4, 4}},
      {"nothing of the first slice", 10, {0}, 0, {4}},
      {"refused at once", 10, {-2}, -2, {4}},
      {"refused after a slice went", 10, {4, -2}, 4, {4, 4}},
  };
  std::vector<uint8_t> bytes(16);
  std::vector<zark_packet> packets;
  for (size_t i = 0; i < bytes.size(); i++) packets.emplace_back(&bytes[i], 1);
  for (const auto &c : cases) {
    std::vector<size_t> seen;
    size_t next_first = 0;
    int rc = zark_send_slices(packets.data(), c.count, 4, [&](const zark_packet *slice, size_t n) {
      EXPECT_EQ(slice, packets.data() + next_first) << c.name << ": out of order";
      size_t call = seen.size();
      seen.push_back(n);
      int take = call < c.accept.size() ? c.accept[call] : int(n);
      if (take > 0) next_first += size_t(take);
      return take;
    });
    EXPECT_EQ(rc, c.want) << c.name;
    EXPECT_EQ(seen, c.slices) << c.name;
  }
}

}  // namespace
}  // namespace vel
