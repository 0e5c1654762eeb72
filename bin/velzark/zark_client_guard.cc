/*
 * zark_client_guard: the record of client mode and the table that holds
 * while it exists (see zark_client_guard.h).
 */
#include "zark_client_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmdctl.h"
#include "odr.h"
#include "odr_fd.h"
#include "odr_small_file.h"
#include "vas.h"
#include "vtc_log.h"
#include "zark_os_route.h"

namespace vel {

namespace {

using json = nlohmann::json;

// Used twice in write_locked(), for open() and again for fchmod(), so the umask cannot leave the
// file with other bits.
constexpr mode_t k_record_mode = 0600;
// A record holds a country and a handful of routes; anything larger is not
// one of ours.
constexpr size_t k_record_max = 16384;
// Both the parser and route_added() hold to this limit, so a record written here is never refused
// at the next start for its number of routes.
constexpr size_t k_routes_max = 64;

// Only the verdict counts; the parsed value is dropped because the record keeps addresses as text.
bool dotted_ok(const std::string &text) {
  uint32_t address;
  return zark_firewall_parse_ipv4(text, &address);
}

}  // namespace

// Plain character ranges keep the answer independent of the locale. "KR" passes; an empty text,
// "K-R" and anything of nine characters or more do not.
bool zark_client_country_ok(std::string_view country) {
  if (country.empty() || country.size() > 8) return false;
  return std::all_of(country.begin(), country.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string zark_client_record_text(const zark_client_record &record) {
  json routes = json::array();
  for (const zark_client_route &r : record.routes)
    routes.push_back({{"address", r.address}, {"gateway", r.gateway}});
  json top = {{"country", record.country}, {"routes", routes}};
  // Written only when true; the parser reads a missing member as false, so the two agree.
  if (record.encrypted) top["encrypted"] = true;
  return top.dump(4) + "\n";
}

// Parsing runs with exceptions off, so broken text comes back as a discarded value instead of a
// throw. Members with other names are ignored, and a record without "routes" is valid.
std::string zark_client_record_parse(std::string_view body, zark_client_record *out) {
  json top = json::parse(body.begin(), body.end(), nullptr, false);
  if (top.is_discarded()) return "not JSON";
  if (!top.is_object()) return "not an object";
  auto country = top.find("country");
  if (country == top.end() || !country->is_string()) return "no country";
  // Filled locally and moved to the caller only at the end, so *out is untouched whenever a reason
  // is returned.
  zark_client_record record;
  record.country = country->get<std::string>();
  if (!zark_client_country_ok(record.country)) return "bad country";
  auto encrypted = top.find("encrypted");
  if (encrypted != top.end()) {
    if (!encrypted->is_boolean()) return "encrypted not a boolean";
    record.encrypted = encrypted->get<bool>();
  }
  auto routes = top.find("routes");
  if (routes != top.end()) {
    if (!routes->is_array()) return "routes not a list";
    if (routes->size() > k_routes_max) return "too many routes";
    for (const json &r : *routes) {
      if (!r.is_object()) return "route not an object";
      auto address = r.find("address");
      auto gateway = r.find("gateway");
      if (address == r.end() || !address->is_string() || !dotted_ok(address->get<std::string>()))
        return "bad route address";
      if (gateway == r.end() || !gateway->is_string()) return "bad route gateway";
      std::string gw = gateway->get<std::string>();
      // An empty gateway is valid, but the member itself must be there; any other text has to be a
      // dotted address.
      if (!gw.empty() && !dotted_ok(gw)) return "bad route gateway";
      record.routes.push_back({address->get<std::string>(), gw});
    }
  }
  *out = std::move(record);
  return {};
}

// Built on the first call and shared from then on; the mutex keeps two first callers from making
// two guards for one record file.
std::shared_ptr<zark_client_guard> zark_client_guard::instance() {
  static vlck_mutex slot_mutex;
  static std::shared_ptr<zark_client_guard> slot GUARDED_BY(slot_mutex);
  vlck_guard hold(slot_mutex);
  if (!slot) {
    actions act;
    act.apply = zark_firewall_apply;
    // Exactly the route that was added: its address and gateway, no look-up.
    act.route_del = [](const zark_client_route &r) {
      (void)ODR_Execute(
          1, "%s",
          zark_route_host_net_command(ODR_cmd_route_path(), "del", r.address, r.gateway).c_str());
    };
    slot = std::make_shared<zark_client_guard>(k_path, std::move(act));
  }
  return slot;
}

zark_client_guard::zark_client_guard(std::string path, actions act)
    : m_log(vtc_logopen("client_guard", nullptr)), m_path(std::move(path)), m_act(std::move(act)) {
  AN(m_log);
}

zark_client_guard::~zark_client_guard() { vtc_logclose(m_log); }

zark_client_record zark_client_guard::resume() {
  vlck_guard hold(m_lock);
  std::string body;
  if (odr_read_small_file(m_path, k_record_max, &body) != 0) {
    // No file is the ordinary case of a run that left no client mode behind, so it passes without
    // a log line.
    if (errno != ENOENT)
      vtc_log(m_log, 0, "VELEC_00456: Could not read %s: %d %s", m_path.c_str(), errno,
              strerror(errno));
    return {};
  }
  zark_client_record record;
  std::string why = zark_client_record_parse(body, &record);
  if (!why.empty()) {
    // Kept for whoever looks into it; client mode is not resumed.
    std::string aside = m_path + ".bad";
    vtc_log(m_log, 0, "VELEC_00457: %s is unreadable (%s); moved to %s.", m_path.c_str(),
            why.c_str(), aside.c_str());
    (void)rename(m_path.c_str(), aside.c_str());
    return {};
  }
  vtc_log(m_log, 2, "Client mode for %s was left on by an earlier run; resuming it%s.",
          record.country.c_str(), record.encrypted ? " (an encrypted tunnel is required)" : "");
  // The routes go before the record is rewritten without them: if the daemon dies in between, they
  // are still on file and the next start tries again.
  for (const zark_client_route &r : record.routes) {
    vtc_log(m_log, 2, "Removing the host route to %s left by an earlier run.", r.address.c_str());
    m_act.route_del(r);
  }
  record.routes.clear();
  m_record = std::move(record);
  // From here the other calls take effect, but no table is applied and the plan is not filled;
  // begin() does both.
  m_active = true;
  write_locked();
  return m_record;
}

void zark_client_guard::begin(const std::string &country, bool encrypted,
                              const std::vector<std::string> &signal_addresses,
                              uint16_t signal_port) {
  vlck_guard hold(m_lock);
  if (!zark_client_country_ok(country)) {
    // Not a code the record can hold; the table stands all the same.
    vtc_log(m_log, 1, "VELEC_00458: Country code not kept for a restart: bad text.");
  }
  // Routes of an earlier session that were never removed stay recorded.
  m_record.country = zark_client_country_ok(country) ? country : std::string("NN");
  m_record.encrypted = encrypted;
  m_active = true;
  // A fresh plan drops the tunnel, servers and exit nodes let through earlier, so each has to be
  // announced again after begin().
  m_plan = zark_firewall_plan{};
  m_plan.signal_addresses = addresses(signal_addresses);
  m_plan.signal_port = signal_port;
  // Record first, table second: a daemon that dies between the two leaves a record that resume()
  // finds.
  write_locked();
  apply_locked();
}

// Runs in full even when client mode is off, which clears a table or record left by an earlier
// run. The table goes first and the record last, so an interruption in between still leaves client
// mode on file.
void zark_client_guard::end() {
  vlck_guard hold(m_lock);
  const bool was_active = m_active;
  m_active = false;
  m_record = zark_client_record{};
  m_plan = zark_firewall_plan{};
  if (m_act.apply(m_log, zark_firewall_remove_script()) == 0)
    vtc_log(m_log, was_active ? 2 : 3, "Firewall table of client mode removed.");
  if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
    vtc_log(m_log, 0, "VELEC_00459: unlink(%s) failed: %d %s", m_path.c_str(), errno,
            strerror(errno));
}

void zark_client_guard::set_tun(const std::string &name, const std::string &local) {
  vlck_guard hold(m_lock);
  if (!m_active) return;
  // Checked before the plan is touched, so later calls keep building on the last accepted device
  // name.
  if (!zark_firewall_name_ok(name)) {
    // The table as it stands is kept: it blocks more, never less.
    vtc_log(m_log, 0, "VELEC_00463: Firewall table not changed: bad device name");
    return;
  }
  uint32_t address = 0;
  if (!zark_firewall_parse_ipv4(local, &address))
    vtc_log(m_log, 0, "VELEC_00460: Bad tunnel address: %s", local.c_str());
  m_plan.tun_name = name;
  m_plan.tun_local = address;
  apply_locked();
}

// Replaces both server lists, unlike allow_exit_node(), which adds to its own: a second call
// withdraws servers it does not repeat.
void zark_client_guard::allow_servers(const std::vector<std::string> &stun, uint16_t stun_port,
                                      const std::vector<std::string> &turn, uint16_t turn_port) {
  vlck_guard hold(m_lock);
  if (!m_active) return;
  m_plan.stun_addresses = addresses(stun);
  m_plan.stun_port = stun_port;
  m_plan.turn_addresses = addresses(turn);
  m_plan.turn_port = turn_port;
  apply_locked();
}

// Adds to the plan and skips addresses already in it, so earlier exit nodes stay allowed until
// begin() or end() resets the plan.
void zark_client_guard::allow_exit_node(const std::vector<std::string> &list) {
  vlck_guard hold(m_lock);
  if (!m_active) return;
  for (uint32_t a : addresses(list))
    if (std::find(m_plan.exit_nodes.begin(), m_plan.exit_nodes.end(), a) == m_plan.exit_nodes.end())
      m_plan.exit_nodes.push_back(a);
  apply_locked();
}

void zark_client_guard::route_added(const zark_client_route &route) {
  vlck_guard hold(m_lock);
  if (!m_active) return;
  // Equality covers address and gateway, so one address through two gateways makes two entries;
  // route_removed() matches the address alone and drops both.
  if (std::find(m_record.routes.begin(), m_record.routes.end(), route) != m_record.routes.end())
    return;
  if (m_record.routes.size() >= k_routes_max) {
    vtc_log(m_log, 0, "VELEC_00461: More than %zu host routes; %s not recorded.", k_routes_max,
            route.address.c_str());
    return;
  }
  m_record.routes.push_back(route);
  write_locked();
}

void zark_client_guard::route_removed(const std::string &address) {
  vlck_guard hold(m_lock);
  if (!m_active) return;
  auto &routes = m_record.routes;
  auto gone = std::remove_if(routes.begin(), routes.end(),
                             [&](const zark_client_route &r) { return r.address == address; });
  // Nothing matched, so the file is already right and the write with its fsync is spared.
  if (gone == routes.end()) return;
  routes.erase(gone, routes.end());
  write_locked();
}

bool zark_client_guard::active() const {
  vlck_guard hold(m_lock);
  return m_active;
}

// Bad entries are logged and skipped, so one wrong address does not cost the others their passage.
std::vector<uint32_t> zark_client_guard::addresses(const std::vector<std::string> &dotted) {
  std::vector<uint32_t> out;
  for (const std::string &text : dotted) {
    uint32_t a;
    if (zark_firewall_parse_ipv4(text, &a))
      out.push_back(a);
    else
      vtc_log(m_log, 0, "VELEC_00462: Not an IPv4 address, not let through: %s", text.c_str());
  }
  return out;
}

void zark_client_guard::apply_locked() {
  std::string why;
  // The script is always built from the whole plan, so callers change m_plan first and then call
  // this. An empty script means the plan was rejected, and the table in place stays.
  std::string script = zark_firewall_ruleset(m_plan, &why);
  if (script.empty()) {
    vtc_log(m_log, 0, "VELEC_00463: Firewall table not changed: %s", why.c_str());
    return;
  }
  if (m_act.apply(m_log, script) != 0)
    vtc_log(m_log, 0, "VELEC_00464: The firewall table of client mode could not be made.");
}

// Writes a temporary file beside the record and renames it over the old one, so a reader finds
// either the old text or the new one, never half. A failure is only logged: m_record keeps the new
// state, and the next call writes all of it.
void zark_client_guard::write_locked() {
  const std::string tmp = m_path + ".tmp";
  const std::string text = zark_client_record_text(m_record);
  const char *step = "open";
  int err = 0;
  {
    (void)unlink(tmp.c_str());
    // O_EXCL insists on a file created by this call, which is why a leftover from an interrupted
    // write is unlinked first.
    odr_fd fd(
        open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, k_record_mode));
    if (!fd.valid()) {
      err = errno;
    } else if (fchmod(fd.get(), k_record_mode) != 0) {
      err = errno;
      step = "fchmod";
    } else {
      size_t off = 0;
      while (off < text.size() && err == 0) {
        ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno; counting it as EIO ends a loop that would otherwise
        // make no progress.
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          step = "write";
        } else {
          // A short write continues where it stopped: with 100 bytes to go and 60 taken, the next
          // round offers the last 40.
          off += size_t(n);
        }
      }
      // The data must reach the disk before the rename, or a power cut could leave the record's
      // name on an empty file.
      if (err == 0 && fsync(fd.get()) != 0) {
        err = errno;
        step = "fsync";
      }
    }
  }
  if (err == 0 && rename(tmp.c_str(), m_path.c_str()) != 0) {
    err = errno;
    step = "rename";
  }
  if (err != 0) {
    vtc_log(m_log, 0, "VELEC_00465: Could not write %s (%s): %d %s", m_path.c_str(), step, err,
            strerror(err));
    (void)unlink(tmp.c_str());
  }
}

}  // namespace vel
