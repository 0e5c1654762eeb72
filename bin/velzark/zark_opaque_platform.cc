/*
 * zark_opaque_platform: the daemon's own parts behind the command object:
 * the OS object (gateway, routes), the resolver for the signalling server's
 * name, the peer server and client managers and the status object.
 * Threads: main thread only (the command object's construction and
 * commands).
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "vaddrinfo.h"
#include "zark_build.h"
#include "zark_client_guard.h"
#include "zark_opaque.h"
#include "zark_os.h"
#include "zark_peer_client_manager.h"
#include "zark_peer_server_manager.h"
#include "zark_status.h"

namespace vel {

namespace {

class daemon_platform : public zark_opaque_platform {
 public:
  daemon_platform() : m_os(zark_os::instance()) {}

  int get_default_gateway() override { return m_os->get_default_gateway(); }

  // Any address family is asked for, as a connection to the server would;
  // only the IPv4 answers are used. A name that does not resolve is
  // skipped without a word: the signalling calls will report it.
  std::vector<std::string> signal_server_ipv4() override {
    std::string port;
    std::string host = zark_signal_host(ZARK_SIGNAL_SERVER, &port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return {};
    vaddrinfo_ptr owner(list);
    return VADDRINFO_ipv4(list);
  }

  void route_del_host(const std::string &address) override { (void)m_os->route_del_host(address); }
  void route_add_host(const std::string &address) override { (void)m_os->route_add_host(address); }

  std::unique_ptr<zark_server_mode> make_server_manager() override {
    return std::make_unique<zark_peer_server_manager>();
  }

  std::unique_ptr<zark_client_mode> make_client_manager(const std::string &country,
                                                        bool require_encryption) override {
    zark_peer_client_manager::parts p;
    p.require_encryption = require_encryption;
    return std::make_unique<zark_peer_client_manager>(country, std::move(p));
  }

  void set_client_running(bool running) override {
    zark_status::instance()->set_client_running(running);
  }
  void set_server_running(bool running) override {
    zark_status::instance()->set_server_running(running);
  }

  void client_wanted(const std::string &country, bool encrypted) override {
    std::string port_text;
    (void)zark_signal_host(ZARK_SIGNAL_SERVER, &port_text);
    int port = atoi(port_text.c_str());
    zark_client_guard::instance()->begin(country, encrypted, signal_server_ipv4(),
                                         port > 0 && port < 65536 ? uint16_t(port) : 443);
  }
  void client_unwanted() override { zark_client_guard::instance()->end(); }

 private:
  std::shared_ptr<zark_os> m_os;
};

}  // namespace

std::unique_ptr<zark_opaque_platform> zark_opaque_daemon_platform() {
  return std::make_unique<daemon_platform>();
}

}  // namespace vel
