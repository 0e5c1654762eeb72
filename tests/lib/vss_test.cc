/*
 * Tests of address-text parsing and resolution (no outside network: only
 * numeric addresses and names from the hosts file).
 */
#include "vss.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <string>

namespace {

// A null addr or port here means that the parser must store a null pointer, which is not the same
// as an empty string: "host:" gives port "", while "localhost" gives no port at all.
struct parse_case {
  const char *text;
  int rc;
  int error;
  const char *addr; /* nullptr: absent */
  const char *port; /* nullptr: absent */
};

TEST(VssTest, ParseSplitsAddressAndPort) {
  const parse_case cases[] = {
      {"[::1]:443", 0, VTCP_NO_ERROR, "::1", "443"},
      {"[::1]", 0, VTCP_NO_ERROR, "::1", nullptr},
      {"[::1]:", 0, VTCP_NO_ERROR, "::1", ""},
      {"[fe80::1%lo]:80", 0, VTCP_NO_ERROR, "fe80::1%lo", "80"},
      {"[::1]x", -1, VTCP_INVALID_FORMAT, nullptr, nullptr},
      {"[]:443", -1, VTCP_INVALID_FORMAT, nullptr, nullptr},
      {"[::1", -1, VTCP_INVALID_FORMAT, nullptr, nullptr},
      {"[", -1, VTCP_INVALID_FORMAT, nullptr, nullptr},
      {"signal.example:443", 0, VTCP_NO_ERROR, "signal.example", "443"},
      {"localhost", 0, VTCP_NO_ERROR, "localhost", nullptr},
      {":443", 0, VTCP_NO_ERROR, nullptr, "443"},
      {"host:", 0, VTCP_NO_ERROR, "host", ""},
      {"host 80", 0, VTCP_NO_ERROR, "host", "80"},
      {"host 80:x", 0, VTCP_NO_ERROR, "host", "80:x"}, /* a space wins over a colon */
      {"1.2.3.4:5:6", 0, VTCP_NO_ERROR, "1.2.3.4", "5:6"},
      {"", 0, VTCP_NO_ERROR, "", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Both outputs start as invalid non-null pointers, so a parse that fails without storing null
    // is caught by the comparisons below. The -1 in error does the same for a code that is never
    // set.
    char *addr = reinterpret_cast<char *>(1);
    char *port = reinterpret_cast<char *>(1);
    int error = -1;
    EXPECT_EQ(VSS_parse(c.text, &addr, &port, &error), c.rc);
    EXPECT_EQ(error, c.error);
    if (c.addr == nullptr)
      EXPECT_EQ(addr, nullptr);
    else
      EXPECT_STREQ(addr, c.addr);
    if (c.port == nullptr)
      EXPECT_EQ(port, nullptr);
    else
      EXPECT_STREQ(port, c.port);
    // The caller owns both strings and releases them with free(). Rows that expect null need no
    // branch, because free(nullptr) does nothing.
    free(addr);
    free(port);
  }
}

struct resolve_case {
  const char *text;
  const char *def_port;
  int family;
  const char *host;
  int port;
};

TEST(VssTest, ResolveGivesStreamAddressesWithPort) {
  const resolve_case cases[] = {
      {"127.0.0.1:8080", nullptr, AF_INET, "127.0.0.1", 8080},
      {"localhost", "80", AF_INET, "127.0.0.1", 80},
      {"127.0.0.1:443", "80", AF_INET, "127.0.0.1", 443}, /* the text's port wins */
      {"[::1]:443", nullptr, AF_INET6, "::1", 443},
      {"[::1]", "81", AF_INET6, "::1", 81},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    struct vss_entry **va = nullptr;
    int error = -1;
    int n = VSS_resolve(c.text, c.def_port, &va, &error);
    // These two checks end the test on failure, since everything below reads va[0].
    ASSERT_GE(n, 1);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va[0]->magic, static_cast<uint32_t>(VSS_ENTRY_MAGIC));
    EXPECT_EQ(va[0]->va_family, c.family);
    EXPECT_EQ(va[0]->va_socktype, SOCK_STREAM);
    char host[64];
    int port = 0;
    if (c.family == AF_INET) {
      // The length must match the family before the address bytes are read as that family's
      // structure.
      ASSERT_EQ(va[0]->va_addrlen, sizeof(struct sockaddr_in));
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&va[0]->va_addr);
      inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
      port = ntohs(sin->sin_port);
    } else {
      ASSERT_EQ(va[0]->va_addrlen, sizeof(struct sockaddr_in6));
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&va[0]->va_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
      port = ntohs(sin6->sin6_port);
    }
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    // The list is released with the count that VSS_resolve returned, so n has to be kept along
    // with va.
    VSS_free_list(va, n);
  }
}

TEST(VssTest, ResolveFailuresSetCode) {
  struct {
    const char *text;
    int error;
  } cases[] = {
      {"[]:443", VTCP_INVALID_FORMAT},
      {"[::1]x", VTCP_INVALID_FORMAT},
      {"127.0.0.1:no-such-service-name", VTCP_GETADDRINFO_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    struct vss_entry **va = reinterpret_cast<struct vss_entry **>(1);
    int error = -1;
    // Failure is a count of 0 here, unlike the -1 of VSS_parse. The list pointer must be
    // overwritten with null, so there is nothing to free.
    EXPECT_EQ(VSS_resolve(c.text, nullptr, &va, &error), 0);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(va, nullptr);
  }
}

}  // namespace
