/*
 * zark_client_guard: what the user asked for (client mode, and its country)
 * kept in the working directory, and the firewall table of client mode
 * (zark_os_firewall) that holds while it says so. A daemon that dies in
 * client mode leaves both behind: the machine stays blocked, and the next
 * daemon resumes client mode for that country and removes the host routes
 * its predecessor recorded here. "client_stop", "server_start" and an
 * orderly stop remove both.
 *
 * The record, "velzark_client.json" (root's alone, 0600, replaced
 * atomically):
 *   { "country": "KR", "routes": [ { "address": "192.0.2.10",
 *                                   "gateway": "192.0.2.1" } ] }
 * Its presence means "connected"; routes are the host routes added through
 * the default gateway, exactly as added, so that they can be removed without
 * a name look-up. "encrypted": true is there when the user required an
 * encrypted tunnel, so that a resumed client mode requires it too.
 *
 * Threads: any. One lock guards the record, the table's plan and the nft
 * runs (a leaf lock: only the log and nft are called under it).
 */
#ifndef ZARK_CLIENT_GUARD_H
#define ZARK_CLIENT_GUARD_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlck.h"
#include "zark_os_firewall.h"

struct vtc_handle;

namespace vel {

struct zark_client_route {
  std::string address;  // dotted IPv4
  std::string gateway;  // dotted IPv4, may be empty
  bool operator==(const zark_client_route &) const = default;
};

struct zark_client_record {
  std::string country;
  bool encrypted = false;  // the user required an encrypted tunnel
  std::vector<zark_client_route> routes;
  bool operator==(const zark_client_record &) const = default;
};

// A country code as the record may carry it: 1 to 8 letters or digits.
bool zark_client_country_ok(std::string_view country);

// The record's text (JSON, four-space indentation, ending in a newline).
std::string zark_client_record_text(const zark_client_record &record);
// Reads a record; the empty text when body held one, else what is wrong.
std::string zark_client_record_parse(std::string_view body, zark_client_record *out);

class zark_client_guard {
 public:
  static constexpr const char *k_path = "velzark_client.json";

  // What the guard does to the host; the daemon's own by default.
  struct actions {
    // nft -f -: 0, or -1 after a line on the guard's log vl.
    std::function<int(struct vtc_handle *vl, const std::string &script)> apply;
    std::function<void(const zark_client_route &)> route_del;
  };

  // The daemon's instance: the record in the working directory, nft, and
  // route commands through the command controller.
  static std::shared_ptr<zark_client_guard> instance();

  zark_client_guard(std::string path, actions act);
  ~zark_client_guard();
  zark_client_guard(const zark_client_guard &) = delete;
  zark_client_guard &operator=(const zark_client_guard &) = delete;

  // At start: the record left by an earlier run, routes removed (an empty
  // country when there is none, or it is unreadable: logged and moved aside
  // as "velzark_client.json.bad"). Its routes are removed and dropped from
  // it; the table stays.
  zark_client_record resume() EXCLUDES(m_lock);

  // Client mode for country (encrypted: the user required an encrypted
  // tunnel): the record written, the table made with the signalling
  // server's addresses only.
  void begin(const std::string &country, bool encrypted,
             const std::vector<std::string> &signal_addresses, uint16_t signal_port)
      EXCLUDES(m_lock);
  // Client mode left: table and record removed (also when none was there).
  void end() EXCLUDES(m_lock);

  // Each widens the table while client mode is on; ignored otherwise.
  void set_tun(const std::string &name, const std::string &local) EXCLUDES(m_lock);
  void allow_servers(const std::vector<std::string> &stun, uint16_t stun_port,
                     const std::vector<std::string> &turn, uint16_t turn_port) EXCLUDES(m_lock);
  void allow_exit_node(const std::vector<std::string> &addresses) EXCLUDES(m_lock);

  // A host route added or removed while client mode is on: recorded.
  void route_added(const zark_client_route &route) EXCLUDES(m_lock);
  void route_removed(const std::string &address) EXCLUDES(m_lock);

  bool active() const EXCLUDES(m_lock);

 private:
  void apply_locked() REQUIRES(m_lock);
  void write_locked() REQUIRES(m_lock);
  std::vector<uint32_t> addresses(const std::vector<std::string> &dotted);

  struct vtc_handle *m_log;
  const std::string m_path;
  const actions m_act;
  mutable vlck_mutex m_lock;
  bool m_active GUARDED_BY(m_lock) = false;
  zark_client_record m_record GUARDED_BY(m_lock);
  zark_firewall_plan m_plan GUARDED_BY(m_lock);
};

}  // namespace vel

#endif
