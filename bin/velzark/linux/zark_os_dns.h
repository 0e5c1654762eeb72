/*
 * zark_os_dns: the system's resolver while client mode is connected. Names
 * must be looked up through the exit node, not by the resolver on the local
 * network (the on-link route beats the half-default routes), so the
 * resolver is pointed at the build's public resolvers for the duration of
 * the connection, in one of two ways:
 *   - systemd-resolved's stub answers the machine (/etc/resolv.conf leads
 *     to its stub file and it runs): the tunnel device gets those resolvers
 *     as its per-link DNS with the routing domain "~." and the default
 *     route, through resolvectl; it all goes away with the device;
 *   - otherwise /etc/resolv.conf is replaced, as VPN tools do: what was
 *     there (a file with its mode, a symlink with its target, or nothing)
 *     is kept in the working directory first, then our file is written, and
 *     the kept original is put back when client mode ends, when the daemon
 *     ends, and at the next start after a crash.
 * A kept original is put back only while the resolver file is still ours:
 * if another program wrote one since, theirs stays and the kept copy goes.
 *
 * The pure parts (decision, file texts, the kept record, the restore plan)
 * take no lock and touch no file; zark_dns does the I/O.
 * Threads: zark_dns is used by one thread at a time (the peer client's
 * thread sets, the client manager's thread restores when the client goes,
 * the main thread restores at start-up); the caller serialises.
 */
#ifndef ZARK_OS_DNS_H
#define ZARK_OS_DNS_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct vtc_handle;

namespace vel {

/* ---- Pure parts -------------------------------------------------------- */

// What start-up saw of the machine's resolver.
struct zark_dns_seen {
  bool resolv_is_symlink = false;
  std::string link_target;        // the symlink's target as written
  bool resolved_running = false;  // resolved's varlink socket exists
  bool have_resolvectl = false;
};

enum class zark_dns_way { resolved, file };

// resolved only when applications actually ask its stub (the symlink names
// stub-resolv.conf, or the static stub file) and it runs; its other file,
// resolv.conf, lists every link's servers, so per-link DNS would not keep
// the local resolver out of it.
zark_dns_way zark_dns_choose(const zark_dns_seen &seen);

// The resolvers from a list of dotted IPv4 addresses separated by blanks or
// commas. IPv4 only: the tunnel carries nothing else. Empty, *bad set to
// the first word that is no address (or to the text when it holds none),
// when the list is not usable.
std::vector<std::string> zark_dns_parse_servers(std::string_view text, std::string *bad);

// The resolver file of the connection.
std::string zark_dns_file_text(const std::vector<std::string> &servers);
// Whether a resolver file's text is one zark_dns_file_text wrote.
bool zark_dns_is_ours(std::string_view text);

// What was at the resolver file's place before ours.
struct zark_dns_kept {
  enum class kind { absent, file, symlink };
  kind what = kind::absent;
  mode_t mode = 0644;  // file: its permission bits
  std::string data;    // file: its content; symlink: its target
  bool operator==(const zark_dns_kept &) const = default;
};

// The record kept in the working directory: a first line "absent",
// "file MODE" (octal) or "symlink", then the content or the target.
std::string zark_dns_kept_format(const zark_dns_kept &kept);
// False when text is no such record.
bool zark_dns_kept_parse(std::string_view text, zark_dns_kept *out);

enum class zark_dns_restore_step {
  none,      // nothing kept
  put_back,  // ours is in place: the original goes back, then the record
  drop,      // someone else's file is in place (or ours never was): keep it, drop the record
};
zark_dns_restore_step zark_dns_restore_plan(bool have_kept, bool current_is_ours);

// resolvectl's argument vectors for device: servers, routing domain "~."
// (every name), default route.
std::vector<std::vector<std::string>> zark_dns_resolvectl_argvs(
    const std::string &resolvectl, const std::string &device,
    const std::vector<std::string> &servers);

/* ---- I/O ----------------------------------------------------------------- */

// The resolvers given at build time, or those of the environment variable
// VELZARK_DNS_SERVERS when it is set (tests point the daemon at their own);
// an unusable variable is logged and the build's list used.
std::vector<std::string> zark_dns_servers(struct vtc_handle *log);

class zark_dns {
 public:
  struct paths {
    std::string resolv = "/etc/resolv.conf";
    // Relative to the working directory.
    std::string kept = "velzark_resolv.conf.kept";
    std::string resolved_socket = "/run/systemd/resolve/io.systemd.Resolve";
    std::string resolvectl = "/usr/bin/resolvectl";
  };

  explicit zark_dns(struct vtc_handle *log);
  zark_dns(struct vtc_handle *log, paths p);

  // Looks at the machine and decides the way.
  zark_dns_seen look() const;

  // Points the resolver at servers for the connection over device. 0, or
  // -1 after logging (the resolver is then as it was).
  int apply(const std::string &device, const std::vector<std::string> &servers);

  // Puts a kept original back (see the restore plan). 0 when nothing was
  // kept or all went well, -1 after logging; a record that cannot be put
  // back stays for the next try.
  int restore();

 private:
  int apply_resolved(const std::string &device, const std::vector<std::string> &servers);
  int apply_file(const std::vector<std::string> &servers);
  int keep_original();
  // Replaces the resolver file by a file of text and mode, or, where the
  // file is a mount point (containers, bind mounts), rewrites it in place.
  int put_file(const std::string &text, mode_t mode);
  int put_symlink(const std::string &target);
  // The temporary name beside the resolver file.
  std::string tmp_path() const;
  int put_absent();

  struct vtc_handle *m_log;
  paths m_paths;
};

// Start-up: a daemon that died in client mode may have left its resolver
// file behind; this puts the kept original back. A start-up that resumes
// the connection skips it. 0 or -1 as zark_dns::restore.
int zark_dns_restore_kept(struct vtc_handle *log);

}  // namespace vel

#endif
