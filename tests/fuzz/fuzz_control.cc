/*
 * Fuzz target: the control socket's datagrams and the command words in them.
 * The input is a sequence of datagrams, one a line; each is taken apart as
 * the receive thread does, and each control command is carried out by a
 * fresh command object whose platform is a stand-in that only counts what
 * it is asked (no routes, no managers, no sockets).
 */
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "vtc_log.h"
#include "zark.h"
#include "zark_ipc.h"
#include "zark_opaque.h"

namespace {

using namespace vel;

// Stand-ins for the modes and the daemon's parts. The command object must
// never run two modes at once: the counts catch it.
struct mode_counts {
  int servers_running = 0;
  int clients_alive = 0;
};

class counting_server_mode : public zark_server_mode {
 public:
  explicit counting_server_mode(mode_counts *counts) : m_counts(counts) {}
  void start() override {
    if (!m_running) m_counts->servers_running++;
    m_running = true;
  }
  void stop() override {
    if (m_running) m_counts->servers_running--;
    m_running = false;
  }

 private:
  mode_counts *m_counts;
  bool m_running = false;
};

class counting_client_mode : public zark_client_mode {
 public:
  explicit counting_client_mode(mode_counts *counts) : m_counts(counts) {
    m_counts->clients_alive++;
  }
  ~counting_client_mode() override { m_counts->clients_alive--; }
  void start() override {}

 private:
  mode_counts *m_counts;
};

class stand_in_platform : public zark_opaque_platform {
 public:
  explicit stand_in_platform(mode_counts *counts) : m_counts(counts) {}
  int get_default_gateway() override { return 0; }
  std::vector<std::string> signal_server_ipv4() override { return {"203.0.113.10"}; }
  void route_del_host(const std::string &) override {}
  void route_add_host(const std::string &) override {}
  std::unique_ptr<zark_server_mode> make_server_manager() override {
    return std::make_unique<counting_server_mode>(m_counts);
  }
  std::unique_ptr<zark_client_mode> make_client_manager(const std::string &country,
                                                        bool /*require_encryption*/) override {
    FUZZ_CHECK(!country.empty());
    return std::make_unique<counting_client_mode>(m_counts);
  }
  void set_client_running(bool) override {}
  void set_server_running(bool) override {}

 private:
  mode_counts *m_counts;
};

void check_decoded(std::string_view datagram, const zark_ipc_datagram &d) {
  FUZZ_CHECK(d.empty == datagram.empty());
  if (d.empty) return;
  FUZZ_CHECK(d.text.size() < datagram.size());
  FUZZ_CHECK(d.text.find('\0') == std::string::npos);
  FUZZ_CHECK(d.zero_cut == (d.text.size() + 1 < datagram.size()));
  (void)zark_ipc_type_name(d.type);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zark_log = vtc_logopen("zark", nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  // The command words alone, line feeds and all.
  zark_command whole = zark_command_parse(std::string(input).c_str());
  if (whole.what == zark_command::kind::client_start) FUZZ_CHECK(!whole.country.empty());

  // The fuzzer's thread carries out the commands, as the daemon's main thread does.
  g_role_control.become();
  mode_counts counts;
  {
    zark_opaque opaque(std::make_unique<stand_in_platform>(&counts));
    for (std::string_view datagram : fuzz::split(input, '\n', 16)) {
      // The receive thread takes at most this much of a datagram.
      datagram = datagram.substr(0, zark_ipc::k_datagram_max);
      zark_ipc_datagram d = zark_ipc_decode(datagram.data(), datagram.size());
      check_decoded(datagram, d);
      if (d.empty || d.type != k_msg_zark_ctl) continue;
      std::string port;
      (void)zark_signal_host(d.text, &port);
      opaque.zark_slt_zarkctl(d.text.c_str());
      FUZZ_CHECK(counts.servers_running + counts.clients_alive <= 1);
    }
    opaque.shutdown();
    FUZZ_CHECK(counts.servers_running == 0 && counts.clients_alive == 0);
  }
  return 0;
}
