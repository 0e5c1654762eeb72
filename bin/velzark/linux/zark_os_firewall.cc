/*
 * zark_os_firewall: the rule text of the client's nftables table and its
 * application through nft (see zark_os_firewall.h).
 * Threads: see the header.
 */
#include "zark_os_firewall.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "odr_fd.h"
#include "vtc_log.h"

namespace vel {

namespace {

constexpr size_t k_name_max = 15;  // IFNAMSIZ less the terminating zero
// nft's complaint kept for the log; the rest is cut.
constexpr size_t k_complaint_max = 2048;
constexpr const char *k_nft_paths[] = {"/usr/sbin/nft", "/sbin/nft"};

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = address;
  return inet_ntop(AF_INET, &in, text, sizeof text) != nullptr ? text : "0.0.0.0";
}

// "{ a, b }", an anonymous set of addresses.
std::string address_set(const std::vector<uint32_t> &addresses) {
  std::string out = "{ ";
  for (size_t i = 0; i < addresses.size(); i++) {
    if (i != 0) out += ", ";
    out += dotted(addresses[i]);
  }
  return out + " }";
}

const char *nft_path() {
  for (const char *path : k_nft_paths)
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

struct spawn_attr {
  posix_spawnattr_t attr;
  spawn_attr() { posix_spawnattr_init(&attr); }
  ~spawn_attr() { posix_spawnattr_destroy(&attr); }
  spawn_attr(const spawn_attr &) = delete;
  spawn_attr &operator=(const spawn_attr &) = delete;
};

struct spawn_actions {
  posix_spawn_file_actions_t actions;
  spawn_actions() { posix_spawn_file_actions_init(&actions); }
  ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
  spawn_actions(const spawn_actions &) = delete;
  spawn_actions &operator=(const spawn_actions &) = delete;
};

// Runs nft with args, script on its standard input; its standard output and
// error come back in *output (cut at k_complaint_max). The exit status, or
// -1 when nft could not be run (logged).
int run_nft(struct vtc_handle *vl, std::vector<std::string> args, const std::string &script,
            std::string *output) {
  const char *path = nft_path();
  if (path == nullptr) {
    vtc_log(vl, 0, "VELEC_00450: nft is missing (package nftables).");
    return -1;
  }
  int in_fds[2], out_fds[2];
  if (pipe2(in_fds, O_CLOEXEC) != 0) {
    vtc_log(vl, 0, "VELEC_00451: pipe2(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  odr_fd in_read(in_fds[0]), in_write(in_fds[1]);
  if (pipe2(out_fds, O_CLOEXEC) != 0) {
    vtc_log(vl, 0, "VELEC_00451: pipe2(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  odr_fd out_read(out_fds[0]), out_write(out_fds[1]);

  spawn_actions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), 2);
  // Nothing of the daemon's (sockets, the TUN device) goes to nft.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  args.insert(args.begin(), "nft");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char *envp[] = {nullptr};
  // The daemon's threads block the shutdown signals; nft gets a clean mask.
  spawn_attr sa;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, &fa.actions, &sa.attr, argv.data(), envp);
  if (rc != 0) {
    vtc_log(vl, 0, "VELEC_00452: posix_spawn(%s) failed: %d %s", path, rc, strerror(rc));
    return -1;
  }
  in_read.reset();
  out_write.reset();
  // The script is far below a pipe's buffer, and nft reads all of it before
  // it says anything, so writing first and reading after cannot stall.
  size_t off = 0;
  while (off < script.size()) {
    ssize_t n = write(in_write.get(), script.data() + off, script.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      vtc_log(vl, 0, "VELEC_00453: write(2) to nft failed: %d %s", errno, strerror(errno));
      break;
    }
    off += size_t(n);
  }
  in_write.reset();
  char buf[512];
  for (;;) {
    ssize_t n = read(out_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output->size() < k_complaint_max)
      output->append(buf, std::min(size_t(n), k_complaint_max - output->size()));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      vtc_log(vl, 0, "VELEC_00454: waitpid(2) failed: %d %s", errno, strerror(errno));
      return -1;
    }
  }
  if (off < script.size()) return -1;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// nft's complaint on one line, without control characters.
std::string one_line(const std::string &text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\t') ? ' ' : (c < 0x20 || c == 0x7f) ? '?' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

bool zark_firewall_name_ok(std::string_view name) {
  if (name.empty() || name.size() > k_name_max) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool zark_firewall_parse_ipv4(const std::string &text, uint32_t *address) {
  struct in_addr in;
  if (inet_pton(AF_INET, text.c_str(), &in) != 1) return false;
  *address = in.s_addr;
  return true;
}

std::string zark_firewall_ruleset(const zark_firewall_plan &plan, std::string *why) {
  const bool tun = !plan.tun_name.empty();
  if (tun && !zark_firewall_name_ok(plan.tun_name)) {
    *why = "bad device name";
    return {};
  }
  const std::string table = fmt::format("{} {}", k_zark_firewall_family, k_zark_firewall_table);
  std::string out;
  // Made first so that the delete finds it: the three lines are one
  // transaction, and the old table stands until the new one replaces it.
  out += fmt::format("table {}\ndelete table {}\ntable {} {{\n", table, table, table);
  out += "  set exit_nodes {\n    type ipv4_addr\n";
  if (!plan.exit_nodes.empty())
    out += fmt::format("    elements = {}\n", address_set(plan.exit_nodes));
  out += "  }\n";

  out += "  chain input {\n    type filter hook input priority 0; policy accept;\n";
  if (tun) {
    // Only what answers the host's own flows, and only to the tunnel address:
    // the exit node may not open connections into the host or its LAN side.
    if (plan.tun_local != 0)
      out += fmt::format("    iifname \"{}\" ip daddr {} ct state established,related accept\n",
                         plan.tun_name, dotted(plan.tun_local));
    out += fmt::format("    iifname \"{}\" drop\n", plan.tun_name);
  }
  out += "  }\n";

  out += "  chain forward {\n    type filter hook forward priority 0; policy accept;\n";
  if (tun) out += fmt::format("    iifname \"{}\" drop\n", plan.tun_name);
  out += "  }\n";

  out += "  chain output {\n    type filter hook output priority 0; policy accept;\n";
  out += "    oifname \"lo\" accept\n";
  // The tunnel carries IPv4 only; on-link IPv6 hosts stay out of reach. The
  // sender hears "no route" at once, as from the IPv6 device, so that
  // applications fall back to IPv4 without waiting.
  out += "    meta nfproto ipv6 reject with icmpx type no-route\n";
  if (tun) out += fmt::format("    oifname \"{}\" accept\n", plan.tun_name);
  if (!plan.signal_addresses.empty())
    out += fmt::format("    ip daddr {} tcp dport {} accept\n", address_set(plan.signal_addresses),
                       plan.signal_port);
  if (!plan.stun_addresses.empty() && plan.stun_port != 0)
    out += fmt::format("    ip daddr {} udp dport {} accept\n", address_set(plan.stun_addresses),
                       plan.stun_port);
  if (!plan.turn_addresses.empty() && plan.turn_port != 0) {
    out += fmt::format("    ip daddr {} udp dport {} accept\n", address_set(plan.turn_addresses),
                       plan.turn_port);
    out += fmt::format("    ip daddr {} tcp dport {} accept\n", address_set(plan.turn_addresses),
                       plan.turn_port);
  }
  out += "    ip daddr @exit_nodes meta l4proto udp accept\n";
  // The lease of the uplink's address must be renewed while blocked.
  out += "    udp sport 68 udp dport 67 accept\n";
  // A daemon that comes back after a crash must find its servers by name;
  // the desktop user's look-ups stay blocked.
  out += "    meta skuid 0 udp dport 53 accept\n";
  out += "    meta skuid 0 tcp dport 53 accept\n";
  out += "    drop\n  }\n}\n";
  return out;
}

std::string zark_firewall_remove_script() {
  const std::string table = fmt::format("{} {}", k_zark_firewall_family, k_zark_firewall_table);
  return fmt::format("table {}\ndelete table {}\n", table, table);
}

int zark_firewall_apply(struct vtc_handle *vl, const std::string &script) {
  std::string output;
  int rc = run_nft(vl, {"-f", "-"}, script, &output);
  if (rc == 0) return 0;
  if (rc > 0)
    vtc_log(vl, 0, "VELEC_00455: nft -f - failed (status %d): %s", rc, one_line(output).c_str());
  return -1;
}

}  // namespace vel
