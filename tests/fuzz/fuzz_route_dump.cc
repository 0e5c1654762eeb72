/*
 * Fuzz target: one datagram of the kernel's route dump, as the default
 * gateway look-up reads it. The sequence number and port that the reader
 * expects are taken from the datagram's first header, so the fuzzer gets
 * past the check for other requests' replies; a second copy with another
 * sequence number must be refused as foreign without touching the scan.
 */
#include <arpa/inet.h>
#include <string.h>

#include <memory>

#include "fuzz_check.h"
#include "zark_os_route.h"

namespace {

uint32_t u32_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vel;
  // An exact-size copy: the sanitizer sees any read past the datagram.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) memcpy(buf.get(), data, size);
  const uint32_t seq = size >= 16 ? u32_at(data + 8) : 0;
  const uint32_t port = size >= 16 ? u32_at(data + 12) : 0;

  zark_gateway_scan scan;
  zark_route_dump_step step = zark_gateway_scan_datagram(buf.get(), size, seq, port, &scan);
  if (!scan.gateway.empty()) {
    struct in_addr addr;
    FUZZ_CHECK(inet_pton(AF_INET, scan.gateway.c_str(), &addr) == 1);
  }
  FUZZ_CHECK(scan.gatewayless_defaults >= 0);

  if (step != zark_route_dump_step::error) {
    zark_gateway_scan other;
    FUZZ_CHECK(zark_gateway_scan_datagram(buf.get(), size, seq + 1, port, &other) ==
               zark_route_dump_step::foreign);
    FUZZ_CHECK(other.gateway.empty() && other.gatewayless_defaults == 0);
  }
  if (size >= 16) (void)zark_ipv6_counts_as_global(buf.get());
  return 0;
}
