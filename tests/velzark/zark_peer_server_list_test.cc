/*
 * Tests of the exit node's list of connected clients: output routing by
 * tunnel address (single packets and runs), the origin look-up, and the removal of inactive servers
 * when a new one joins.
 * Threads: the test thread only.
 */
#include "zark_peer_server_list.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "vtc_log.h"
#include "zark_peer_server_fakes.h"

namespace vel {
namespace {

using test::fake_peer_record;
using test::fake_served_peer;
using test::ipv4;

class zark_peer_server_list_test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_log = vtc_logopen("peer_server_manager", nullptr);
    ASSERT_NE(m_log, nullptr);
    list = std::make_unique<zark_peer_server_list>(m_log);
  }
  void TearDown() override {
    list.reset();
    vtc_logclose(m_log);
  }
  // Adds a fake for tunnel_ip with origin; returns its record.
  std::shared_ptr<fake_peer_record> add(const char *tunnel_ip, const char *origin,
                                        time_t now = 1000) {
    auto record = std::make_shared<fake_peer_record>();
    list->add(std::make_unique<fake_served_peer>(tunnel_ip, origin, record), now);
    return record;
  }
  std::unique_ptr<zark_peer_server_list> list;

 private:
  struct vtc_handle *m_log = nullptr;
};

TEST_F(zark_peer_server_list_test, output_goes_to_every_server_of_the_next_hop) {
  auto a = add("10.155.7.9", "198.51.100.20");
  auto b = add("10.155.3.4", "198.51.100.21");
  auto a2 = add("10.155.7.9", "198.51.100.22");  // the same tunnel address again
  const uint8_t packet[] = {0x45, 0, 0, 20, 1, 2, 3, 4};

  EXPECT_EQ(list->send_to(ipv4("10.155.7.9"), packet, sizeof packet), 2);
  EXPECT_EQ(a->packet_count(), 1u);
  EXPECT_EQ(a2->packet_count(), 1u);
  EXPECT_EQ(b->packet_count(), 0u);
  EXPECT_EQ(a->packets[0], std::vector<uint8_t>(packet, packet + sizeof packet));

  EXPECT_EQ(list->send_to(ipv4("10.155.3.4"), packet, 4), 1);
  EXPECT_EQ(b->packet_count(), 1u);
  EXPECT_EQ(b->packets[0].size(), 4u);

  // No owner: dropped, and nobody else gets it.
  for (const char *hop : {"10.155.0.1", "0.0.0.0", "255.255.255.255", "10.155.7.10"}) {
    SCOPED_TRACE(hop);
    EXPECT_EQ(list->send_to(ipv4(hop), packet, sizeof packet), 0);
  }
  EXPECT_EQ(a->packet_count() + a2->packet_count() + b->packet_count(), 3u);
}

// A run of the stack's packets reaches every server of its next hop whole
// and in order (through the servers' batch send), and no other server.
TEST_F(zark_peer_server_list_test, output_run_goes_whole_and_in_order_to_next_hop) {
  auto a = add("10.155.7.9", "198.51.100.20");
  auto b = add("10.155.3.4", "198.51.100.21");
  auto a2 = add("10.155.7.9", "198.51.100.22");
  const uint8_t p1[] = {0x45, 1}, p2[] = {0x45, 2, 2}, p3[] = {0x45, 3, 3, 3};
  const zark_packet run[] = {{p1, sizeof p1}, {p2, sizeof p2}, {p3, sizeof p3}};

  EXPECT_EQ(list->send_batch_to(ipv4("10.155.7.9"), run, 3), 2);
  for (auto *record : {&a, &a2}) {
    std::lock_guard<std::mutex> hold((*record)->lock);
    ASSERT_EQ((*record)->packets.size(), 3u);
    EXPECT_EQ((*record)->packets[0], std::vector<uint8_t>(p1, p1 + sizeof p1));
    EXPECT_EQ((*record)->packets[1], std::vector<uint8_t>(p2, p2 + sizeof p2));
    EXPECT_EQ((*record)->packets[2], std::vector<uint8_t>(p3, p3 + sizeof p3));
  }
  EXPECT_EQ(b->packet_count(), 0u);
  EXPECT_EQ(list->send_batch_to(ipv4("10.155.200.1"), run, 3), 0);
  EXPECT_EQ(list->send_batch_to(ipv4("10.155.3.4"), run, 0), 1);
  EXPECT_EQ(b->packet_count(), 0u);
}

TEST_F(zark_peer_server_list_test, origin_is_the_first_owner_or_empty) {
  EXPECT_EQ(list->origin_of(ipv4("10.155.7.9")), "");
  add("10.155.7.9", "198.51.100.20");
  add("10.155.3.4", "198.51.100.21");
  add("10.155.7.9", "198.51.100.22");
  EXPECT_EQ(list->origin_of(ipv4("10.155.7.9")), "198.51.100.20");
  EXPECT_EQ(list->origin_of(ipv4("10.155.3.4")), "198.51.100.21");
  EXPECT_EQ(list->origin_of(ipv4("10.155.9.9")), "");
  EXPECT_EQ(list->origin_of(ipv4("0.0.0.0")), "");
  EXPECT_EQ(list->origin_of(ipv4("255.255.255.255")), "");
}

// A tunnel address is taken while an active client holds it; an idle one
// that has not left yet frees it.
TEST_F(zark_peer_server_list_test, an_address_is_held_by_active_clients_only) {
  EXPECT_FALSE(list->holds(ipv4("10.155.7.9"), 1000));
  auto a = add("10.155.7.9", "198.51.100.20");
  EXPECT_TRUE(list->holds(ipv4("10.155.7.9"), 1000));
  EXPECT_FALSE(list->holds(ipv4("10.155.7.8"), 1000));
  a->active = false;
  EXPECT_FALSE(list->holds(ipv4("10.155.7.9"), 1000));
}

TEST_F(zark_peer_server_list_test, inactive_servers_leave_when_a_new_one_joins) {
  auto a = add("10.155.1.1", "198.51.100.1");
  auto b = add("10.155.1.2", "198.51.100.2");
  auto c = add("10.155.1.3", "198.51.100.3");
  a->active = false;
  c->active = false;
  // Going inactive alone changes nothing: the list is only swept on add.
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(list->origin_of(ipv4("10.155.1.1")), "198.51.100.1");

  char a_line[64], c_line[64];
  snprintf(a_line, sizeof a_line, "Removing the inactive server %p\n", a->address.load());
  snprintf(c_line, sizeof c_line, "Removing the inactive server %p\n", c->address.load());
  testing::internal::CaptureStdout();
  auto record = std::make_shared<fake_peer_record>();
  size_t held = list->add(std::make_unique<fake_served_peer>("10.155.1.4", "x", record), 2000);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(held, 2u);
  EXPECT_TRUE(a->destroyed);
  EXPECT_TRUE(c->destroyed);
  EXPECT_FALSE(b->destroyed);
  EXPECT_NE(out.find(std::string("peer_server_manager [INFO]  ") + a_line), std::string::npos)
      << out;
  EXPECT_NE(out.find(c_line), std::string::npos) << out;
  EXPECT_LT(out.find(a_line), out.find(c_line)) << "in list order";
  EXPECT_EQ(list->origin_of(ipv4("10.155.1.1")), "");
  EXPECT_EQ(list->origin_of(ipv4("10.155.1.4")), "x");
}

TEST_F(zark_peer_server_list_test, take_all_empties_and_hands_over) {
  auto a = add("10.155.1.1", "o1");
  auto b = add("10.155.1.2", "o2");
  {
    auto taken = list->take_all();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(list->size(), 0u);
    EXPECT_FALSE(a->destroyed);  // the caller destroys them
  }
  EXPECT_TRUE(a->destroyed);
  EXPECT_TRUE(b->destroyed);
  const uint8_t packet[] = {0x45};
  EXPECT_EQ(list->send_to(ipv4("10.155.1.1"), packet, 1), 0);
}

}  // namespace
}  // namespace vel
