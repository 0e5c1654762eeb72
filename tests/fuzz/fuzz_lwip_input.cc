/*
 * Fuzz target: raw IPv4 packets from peers into the stack glue, with the
 * real TCP and UDP proxies behind it.
 *
 * The input is a sequence of records, each a flags byte, a two-byte length
 * (big-endian) and that many packet bytes. The flags let the fuzzer get
 * past what a peer's real device gets right: correct checksums and lengths,
 * and the acknowledgement number of the stack's last segment to the same
 * connection, so handshakes complete and data flows. Flags can also move
 * the proxies' clock past their idle limits.
 *
 * No traffic may leave this process's sandbox: at start-up the process
 * moves into a network namespace of its own with only its loopback up, and
 * the proxies refuse every destination but 127.0.0.0/8, where this target
 * runs an echo service on port 7 (TCP and UDP). Without the rights for a
 * namespace every destination is refused.
 *
 * State (connections, sessions) lives on from one input to the next, as it
 * does in the daemon: an input that crashes may need those before it. Only
 * handshakes left half-open are reset after each input: each holds a place
 * in the listener's backlog (255) and its client's share of it (64) for 20
 * s, so at thousands of inputs a second the backlog stayed full and every
 * later SYN was dropped before the stack read its options.
 *
 * Threads: the fuzzer's thread feeds packets and serves the echo sockets;
 * the stack thread and the glue's back-end thread run the proxies; the
 * stand-in peer manager is called on the stack thread.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "odr_fd.h"
#include "zark_fake_peers.h"
#include "zark_lwip.h"
#include "zark_lwip_packets.h"
#include "zark_lwip_tcp_proxy.h"
#include "zark_lwip_udp_proxy.h"

namespace {

using namespace vel;
using test::bytes;

// Record flags.
constexpr uint8_t k_fix_ip_checksum = 0x01;
constexpr uint8_t k_fix_transport_checksum = 0x02;
constexpr uint8_t k_auto_ack = 0x04;      // TCP: acknowledge what the stack sent last
constexpr uint8_t k_fix_length = 0x08;    // IP total length := the record's length
constexpr uint8_t k_pass_release = 0x10;  // clock + 61 s: detached TCP sessions go
constexpr uint8_t k_pass_expiry = 0x20;   // clock + 601 s: idle sessions go

constexpr size_t k_max_records = 16;
constexpr size_t k_max_packet = 1500;
constexpr uint16_t k_echo_port = 7;
constexpr size_t k_max_echo_conns = 8;
// Connections whose next sequence number is remembered; past that it starts over.
constexpr size_t k_max_tracked = 4096;

// A TCP connection as seen from the client: its address and port, then the
// remote's (host byte order).
using conn_key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;

// What the stack sent: the next sequence number the client is to
// acknowledge on each connection. The packets themselves are dropped.
class ack_tracker {
 public:
  void note(const uint8_t *buf, uint16_t len) {
    auto ip = test::parse_ip(bytes(buf, buf + len));
    if (!ip) return;
    auto tcp = test::parse_tcp(*ip);
    if (!tcp) return;
    uint32_t next = tcp->seq + uint32_t(tcp->data.size()) +
                    ((tcp->flags & test::k_tcp_syn) ? 1 : 0) +
                    ((tcp->flags & test::k_tcp_fin) ? 1 : 0);
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_next.size() >= k_max_tracked) m_next.clear();
    m_next[{ip->dst, tcp->dport, ip->src, tcp->sport}] = next;
  }

  bool next_seq(const conn_key &key, uint32_t *seq) {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto it = m_next.find(key);
    if (it == m_next.end()) return false;
    *seq = it->second;
    return true;
  }

 private:
  std::mutex m_mutex;
  std::map<conn_key, uint32_t> m_next;
};

// The remote hosts: echo on 127.0.0.1:7, served between inputs.
class echo_service {
 public:
  void open() {
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(k_echo_port);
    m_listen.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    m_udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    FUZZ_CHECK(m_listen.valid() && m_udp.valid());
    FUZZ_CHECK(bind(m_listen.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0);
    FUZZ_CHECK(listen(m_listen.get(), 16) == 0);
    FUZZ_CHECK(bind(m_udp.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0);
  }

  // One pass, never blocking: new connections, one read and echo each.
  void serve() {
    if (!m_listen.valid()) return;
    for (int i = 0; i < 4; i++) {
      int fd = accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      if (m_conns.size() >= k_max_echo_conns) m_conns.pop_front();
      m_conns.emplace_back(fd);
    }
    uint8_t buf[4096];
    for (odr_fd &c : m_conns) {
      ssize_t n = read(c.get(), buf, sizeof buf);
      if (n > 0) (void)!write(c.get(), buf, size_t(n));
    }
    for (int i = 0; i < 8; i++) {
      struct sockaddr_in from {};
      socklen_t from_len = sizeof from;
      ssize_t n =
          recvfrom(m_udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) break;
      (void)sendto(m_udp.get(), buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
  }

 private:
  odr_fd m_listen, m_udp;
  std::deque<odr_fd> m_conns;
};

// Moves the process into a network namespace of its own and brings its
// loopback up. False when that is not allowed (not root).
bool private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  odr_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s.valid() || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

struct harness {
  std::filesystem::path workdir;  // the access log lands here
  bool private_net = false;
  std::atomic<time_t> clock{1700000000};
  ack_tracker acks;
  // The peer server manager's stand-in: hands what the stack sends to acks.
  test::fake_peers peers{
      [this](const uint8_t *buf, uint16_t len, uint32_t) { acks.note(buf, len); }};
  echo_service echo;
  zark_lwip *lwip = nullptr;
};

harness *the_harness;

void stop_harness() {
  // The glue first (joins its back-end, writes the access log), then its files.
  delete the_harness->lwip;
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(the_harness->workdir, ec);
}

void fix_up(bytes &p, uint8_t flags) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > p.size()) return;
  if (flags & k_fix_length) test::put16(p, 2, uint16_t(p.size()));
  const size_t total = std::min<size_t>(test::get16(p, 2), p.size());
  const uint32_t src = test::get32(p, 12), dst = test::get32(p, 16);
  const uint8_t proto = p[9];
  uint8_t *seg = p.data() + ihl;
  const size_t seg_len = total > ihl ? total - ihl : 0;

  if ((flags & k_auto_ack) && proto == test::k_proto_tcp && seg_len >= 20) {
    uint32_t next;
    conn_key key{src, test::get16(p, ihl), dst, test::get16(p, ihl + 2)};
    if (the_harness->acks.next_seq(key, &next)) test::put32(p, ihl + 8, next);
  }
  if (flags & k_fix_transport_checksum) {
    size_t at = proto == test::k_proto_tcp ? 16 : proto == test::k_proto_udp ? 6 : 2;
    if (seg_len >= at + 2 &&
        (proto == test::k_proto_tcp || proto == test::k_proto_udp || proto == test::k_proto_icmp)) {
      seg[at] = seg[at + 1] = 0;
      uint32_t pseudo =
          proto == test::k_proto_icmp ? 0 : test::pseudo_sum(src, dst, proto, seg_len);
      test::put16(p, ihl + at, test::fold(test::sum16(seg, seg_len, pseudo)));
    }
  }
  if (flags & k_fix_ip_checksum) {
    p[10] = p[11] = 0;
    test::put16(p, 10, test::fold(test::sum16(p.data(), ihl)));
  }
}

// The glue writes its access log into the working directory, so the target
// works in a scratch folder of its own. libFuzzer reads its arguments after
// LLVMFuzzerInitialize, so paths given relative to where it was started
// (corpus folders, the artifact prefix, which defaults to "./") are made
// absolute first.
void make_paths_absolute(int *argc, char ***argv) {
  static std::vector<std::string> args;
  static std::vector<char *> pointers;
  const std::string here = std::filesystem::current_path().string() + "/";
  bool have_prefix = false;
  for (int i = 0; i < *argc; i++) {
    std::string arg = (*argv)[i];
    for (const char *flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
      std::string_view f(flag);
      if (arg.starts_with(f)) {
        have_prefix |= f == "-artifact_prefix=" || f == "-exact_artifact_path=";
        if (arg.size() > f.size() && arg[f.size()] != '/') arg.insert(f.size(), here);
      }
    }
    if (i > 0 && !arg.empty() && arg[0] != '-' && arg[0] != '/') arg = here + arg;
    args.push_back(arg);
  }
  if (!have_prefix) args.push_back("-artifact_prefix=" + here);
  for (std::string &a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  *argc = int(args.size());
  *argv = pointers.data();
}

// Stack thread: resets every connection whose handshake is in progress.
void reset_half_open() {
  LWIP_ASSERT_CORE_LOCKED();
  std::vector<struct tcp_pcb *> half_open;
  for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
    if (pcb->state == SYN_RCVD) half_open.push_back(pcb);
  // Aborting unlinks the connection: not while walking the list.
  for (struct tcp_pcb *pcb : half_open) tcp_abort(pcb);
}

bool passes_filter(uint32_t addr_net) {
  return the_harness->private_net && (ntohl(addr_net) >> 24) == 127;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  make_paths_absolute(argc, argv);
  // As in the daemon: the proxies write to sockets whose peer may be gone
  // (the echo service drops its oldest connections), which must fail with
  // EPIPE instead of ending the run without a report.
  signal(SIGPIPE, SIG_IGN);
  the_harness = new harness;
  std::string dir = (std::filesystem::temp_directory_path() / "zark_fuzz_lwip.XXXXXX").string();
  FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
  the_harness->workdir = dir;
  std::filesystem::current_path(dir);

  the_harness->private_net = private_network();
  if (the_harness->private_net)
    the_harness->echo.open();
  else
    fprintf(stderr,
            "fuzz_lwip_input: no network namespace of its own: every destination is "
            "refused\n");

  auto refuse = [](uint32_t addr) { return !passes_filter(addr); };
  auto now = [] { return the_harness->clock.load(); };
  auto tcp = std::make_unique<zark_lwip_tcp_proxy>(refuse, now);
  auto udp = std::make_unique<zark_lwip_udp_proxy>(
      refuse, now, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
  the_harness->lwip = new zark_lwip(std::move(tcp), std::move(udp));
  the_harness->peers.set_default_origin("198.51.100.7");
  the_harness->lwip->set_peer_server_manager(&the_harness->peers);
  atexit(stop_harness);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t off = 0;
  for (size_t n = 0; n < k_max_records && off + 3 <= size; n++) {
    const uint8_t flags = data[off];
    size_t len = std::min<size_t>((size_t(data[off + 1]) << 8) | data[off + 2], k_max_packet);
    off += 3;
    len = std::min(len, size - off);
    bytes packet(data + off, data + off + len);
    off += len;
    if (flags & k_pass_release) the_harness->clock += 61;
    if (flags & k_pass_expiry) the_harness->clock += 601;
    // The acknowledgement number comes from what the stack answered to the
    // records before, so those must have been taken in first.
    if (flags & k_auto_ack) (void)the_harness->lwip->run_on_stack_thread_and_wait([] {});
    fix_up(packet, flags);
    the_harness->lwip->input(packet.data(), int32_t(packet.size()));
  }
  // Whatever the packets made the stack do is done before the next input.
  (void)the_harness->lwip->run_on_stack_thread_and_wait(reset_half_open);
  the_harness->echo.serve();
  return 0;
}
