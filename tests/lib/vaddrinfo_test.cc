/*
 * Checks that VADDRINFO_ipv4 turns a resolver answer into IPv4 address texts in first-seen order,
 * dropping repeats and skipping IPv6 entries and entries without an address. Most inputs are
 * addrinfo chains built by hand, so their order and repeats are exact. The last test sends a real
 * getaddrinfo answer through the owning pointer.
 */
#include "vaddrinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// A resolver answer built by hand: entries in the order added.
class answer {
 public:
  answer &v4(const char *text) {
    // A deque does not move its elements when it grows at the end, so the ai_addr pointers into it
    // stay valid; a vector could move them.
    struct sockaddr_in &sin = m_v4.emplace_back();
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    return add(AF_INET, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
  }
  answer &v6(const char *text) {
    struct sockaddr_in6 &sin6 = m_v6.emplace_back();
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    return add(AF_INET6, reinterpret_cast<struct sockaddr *>(&sin6), sizeof sin6);
  }
  answer &v4_without_address() { return add(AF_INET, nullptr, 0); }
  const struct addrinfo *list() {
    // Entries are linked only here, once all exist. The chain belongs to this object; a temporary
    // answer lives until the end of the full expression, which covers the call under test.
    for (size_t i = 0; i + 1 < m_entries.size(); i++) m_entries[i].ai_next = &m_entries[i + 1];
    return m_entries.empty() ? nullptr : &m_entries.front();
  }

 private:
  answer &add(int family, struct sockaddr *sa, socklen_t len) {
    struct addrinfo &ai = m_entries.emplace_back();
    memset(&ai, 0, sizeof ai);
    ai.ai_family = family;
    ai.ai_addr = sa;
    ai.ai_addrlen = len;
    return *this;
  }
  std::deque<struct addrinfo> m_entries;
  std::deque<struct sockaddr_in> m_v4;
  std::deque<struct sockaddr_in6> m_v6;
};

TEST(VaddrinfoTest, Ipv4AddressesInOrderEachOnce) {
  using texts = std::vector<std::string>;
  EXPECT_EQ(VADDRINFO_ipv4(nullptr), texts{});
  EXPECT_EQ(VADDRINFO_ipv4(answer().v4("192.0.2.7").list()), texts{"192.0.2.7"});
  EXPECT_EQ(VADDRINFO_ipv4(answer().v6("2001:db8::1").v4("198.51.100.2").list()),
            texts{"198.51.100.2"})
      << "other families are skipped";
  // The resolver repeats an address once per socket type.
  EXPECT_EQ(VADDRINFO_ipv4(answer().v4("203.0.113.9").v4("192.0.2.1").v4("203.0.113.9").list()),
            (texts{"203.0.113.9", "192.0.2.1"}));
  EXPECT_EQ(VADDRINFO_ipv4(answer().v4_without_address().v4("192.0.2.3").list()),
            texts{"192.0.2.3"});
  EXPECT_EQ(VADDRINFO_ipv4(answer().v6("2001:db8::2").list()), texts{});
}

TEST(VaddrinfoTest, OwnerFreesARealAnswerAndAcceptsNone) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  // Accepts numeric text only, so the test needs no name lookup or network.
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *list = nullptr;
  ASSERT_EQ(getaddrinfo("192.0.2.44", nullptr, &hints, &list), 0);
  vaddrinfo_ptr owner(list);
  EXPECT_EQ(VADDRINFO_ipv4(owner.get()), std::vector<std::string>{"192.0.2.44"});
  vaddrinfo_ptr none;  // destroying an empty owner frees nothing
}

}  // namespace
