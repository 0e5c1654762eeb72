/*
 * zark_os_dns: which way the resolver is changed, the texts it writes and
 * keeps, and the whole keep / write / put back cycle on files of a private
 * directory (never the machine's resolver file).
 */
#include "zark_os_dns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vtc_log.h"
#include "zark_test_support.h"

namespace vel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::scoped_workdir;
using test::write_file;

// The four values of each zark_dns_seen are, in order: whether the resolver file is a symlink, the
// symlink's target, whether resolved runs and whether resolvectl is there. resolved is chosen only
// when the target is one of its stub files and both of the last two hold. Every other mix falls
// back to replacing the file.
TEST(ZarkDnsPure, the_way_follows_what_answers_the_machine) {
  struct way_case {
    const char *name;
    zark_dns_seen seen;
    zark_dns_way way;
  };
  // The target is the raw text of the link, so the relative form here and the absolute form in the
  // second case must both be recognised.
  const std::string stub = "../run/systemd/resolve/stub-resolv.conf";
  const way_case cases[] = {
      {"resolved stub", {true, stub, true, true}, zark_dns_way::resolved},
      {"absolute stub",
       {true, "/run/systemd/resolve/stub-resolv.conf", true, true},
       zark_dns_way::resolved},
      {"static stub", {true, "../usr/lib/systemd/resolv.conf", true, true}, zark_dns_way::resolved},
      // resolved's other file lists every link's servers: the local one too.
      {"resolved upstream file",
       {true, "/run/systemd/resolve/resolv.conf", true, true},
       zark_dns_way::file},
      {"stub, resolved not running", {true, stub, false, true}, zark_dns_way::file},
      {"stub, no resolvectl", {true, stub, true, false}, zark_dns_way::file},
      {"resolvconf symlink",
       {true, "../run/resolvconf/resolv.conf", true, true},
       zark_dns_way::file},
      {"plain file", {false, "", true, true}, zark_dns_way::file},
  };
  for (const way_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zark_dns_choose(c.seen), c.way);
  }
}

TEST(ZarkDnsPure, server_lists) {
  struct list_case {
    const char *text;
    std::vector<std::string> servers;
    const char *bad;  // when the list is refused
  };
  const list_case cases[] = {
      {"1.1.1.1 9.9.9.9", {"1.1.1.1", "9.9.9.9"}, ""},
      {" 203.0.113.53,198.51.100.7\t", {"203.0.113.53", "198.51.100.7"}, ""},
      {"192.0.2.1", {"192.0.2.1"}, ""},
      {"1.1.1.1 2606:4700::1111", {}, "2606:4700::1111"},  // IPv6 does not cross the tunnel
      {"1.1.1.1 one.one", {}, "one.one"},
      {"1.1.1.256", {}, "1.1.1.256"},
      {"nameserver 1.1.1.1", {}, "nameserver"},
      {"", {}, ""},
      {" , ", {}, " , "},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.text);
    // A value no case expects, so a refused list must really set it. The empty text, for one, must
    // turn "unset" into "".
    std::string bad = "unset";
    EXPECT_EQ(zark_dns_parse_servers(c.text, &bad), c.servers);
    if (c.servers.empty()) {
      EXPECT_EQ(bad, c.bad);
    }
  }
}

TEST(ZarkDnsPure, our_file_is_known_by_its_first_line) {
  std::string ours = zark_dns_file_text({"1.1.1.1", "9.9.9.9"});
  // The newline before the first nameserver shows that another line precedes it, and the unbroken
  // match shows that the servers keep their order with nothing between them.
  EXPECT_NE(ours.find("\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n"), std::string::npos) << ours;
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(ours.rfind("# velzark", 0), 0u);
  EXPECT_TRUE(zark_dns_is_ours(ours));
  // Part of the marker is not enough ("# velzark" alone), nor is the whole marker on a later line.
  // A file that fails this test counts as another program's and is not overwritten by a restore.
  for (const char *other : {"nameserver 192.168.1.1\n", "", "# velzark\n",
                            "nameserver 1.1.1.1\n# velzark: resolvers of the VPN connection\n"})
    EXPECT_FALSE(zark_dns_is_ours(other)) << other;
}

TEST(ZarkDnsPure, kept_record_round_trips_and_refuses_what_is_no_record) {
  using kind = zark_dns_kept::kind;
  // Empty content and content without a final newline are both valid originals, so the record must
  // carry them byte for byte and add nothing of its own.
  const zark_dns_kept kept[] = {
      {kind::absent, 0644, ""},
      {kind::file, 0644, "nameserver 192.168.1.1\nsearch lan\n"},
      {kind::file, 0640, ""},
      {kind::file, 0644, "no newline at the end"},
      {kind::symlink, 0644, "../run/systemd/resolve/stub-resolv.conf"},
  };
  for (const zark_dns_kept &k : kept) {
    std::string text = zark_dns_kept_format(k);
    SCOPED_TRACE(text);
    zark_dns_kept back;
    ASSERT_TRUE(zark_dns_kept_parse(text, &back));
    EXPECT_EQ(back, k);
  }
  // A file record is one header line, the kind and four octal digits of mode, followed by the raw
  // content.
  EXPECT_EQ(zark_dns_kept_format({kind::file, 0600, "x"}), "file 0600\nx");
  // The header must be complete and end in a newline: "file 0644" is refused, while a header with
  // its newline and no content is a valid empty file. 0964 has a digit that is not octal, 77777
  // has one digit too many, a symlink needs a target, and nothing may follow "absent".
  for (const char *bad : {"", "absent", "absent\nmore", "symlink\n", "file\nx", "file 0964\nx",
                          "file 77777\nx", "directory\n", "file 0644"}) {
    zark_dns_kept out;
    EXPECT_FALSE(zark_dns_kept_parse(bad, &out)) << bad;
  }
}

// Without a record there is nothing to put back, whoever wrote the file. With one, the owner of
// the current file decides between putting the original back and only dropping the record.
TEST(ZarkDnsPure, restore_plan) {
  struct plan_case {
    bool kept, ours;
    zark_dns_restore_step step;
  };
  const plan_case cases[] = {
      {false, false, zark_dns_restore_step::none},
      {false, true, zark_dns_restore_step::none},
      {true, true, zark_dns_restore_step::put_back},
      // Another program wrote the resolver since, or a crash came before
      // ours was written: what is there stays.
      {true, false, zark_dns_restore_step::drop},
  };
  for (const plan_case &c : cases)
    EXPECT_EQ(zark_dns_restore_plan(c.kept, c.ours), c.step) << c.kept << c.ours;
}

TEST(ZarkDnsPure, resolvectl_argument_vectors) {
  // Each command is a list of separate arguments, with one argument per server, and the order of
  // the three is part of what is checked. The domain "~." sends lookups of all names to this link.
  auto argvs = zark_dns_resolvectl_argvs("/usr/bin/resolvectl", "tun0", {"1.1.1.1", "9.9.9.9"});
  const std::vector<std::vector<std::string>> want = {
      {"/usr/bin/resolvectl", "dns", "tun0", "1.1.1.1", "9.9.9.9"},
      {"/usr/bin/resolvectl", "domain", "tun0", "~."},
      {"/usr/bin/resolvectl", "default-route", "tun0", "true"},
  };
  EXPECT_EQ(argvs, want);
}

// A private directory standing in for /etc, /run and the working directory.
class ZarkDnsFiles : public ::testing::Test {
 protected:
  // The socket and resolvectl paths name files that do not exist, so apply takes the file way
  // unless a test creates both. A test that changes m_paths must do so before it constructs its
  // zark_dns.
  void SetUp() override {
    m_log = vtc_logopen("os", nullptr);
    fs::create_directory(m_dir.path() / "etc");
    m_paths.resolv = (m_dir.path() / "etc/resolv.conf").string();
    m_paths.kept = (m_dir.path() / "velzark_resolv.conf.kept").string();
    m_paths.resolved_socket = (m_dir.path() / "no-resolved").string();
    m_paths.resolvectl = (m_dir.path() / "no-resolvectl").string();
  }
  // The zark_dns objects are locals of the test bodies, so they are gone before the log they were
  // given is closed.
  void TearDown() override { vtc_logclose(m_log); }

  // lstat looks at the link itself, not at its target. A missing path gives 0, which fails the
  // regular file check as well as the mode checks.
  mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  std::vector<std::string> etc_names() {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(m_dir.path() / "etc"))
      names.push_back(e.path().filename().string());
    return names;
  }

  scoped_workdir m_dir;
  struct vtc_handle *m_log = nullptr;
  zark_dns::paths m_paths;
  const std::vector<std::string> m_servers{"203.0.113.53"};
};

TEST_F(ZarkDnsFiles, each_original_comes_back_exactly) {
  enum class orig { file, file_0640, symlink, absent };
  for (orig o : {orig::file, orig::file_0640, orig::symlink, orig::absent}) {
    SCOPED_TRACE(int(o));
    // Clears what the previous round put back. On a symlink this removes the link and not its
    // target, and a missing file is no error.
    fs::remove(m_paths.resolv);
    const std::string original = "nameserver 192.168.1.1\nsearch lan\n";
    // The test creates no file at this target, so the link dangles. It can come back only if the
    // link's text was kept, not the content behind it.
    const std::string target = "../run/resolvconf/resolv.conf";
    if (o == orig::file || o == orig::file_0640) {
      write_file(m_paths.resolv, original);
      chmod(m_paths.resolv.c_str(), o == orig::file ? 0644 : 0640);
    } else if (o == orig::symlink) {
      ASSERT_EQ(symlink(target.c_str(), m_paths.resolv.c_str()), 0);
    }
    // The umask decides nothing: every application must read the file.
    mode_t old_umask = umask(077);
    zark_dns dns(m_log, m_paths);
    ASSERT_EQ(dns.apply("tun0", m_servers), 0);
    umask(old_umask);
    EXPECT_TRUE(S_ISREG(mode_of(m_paths.resolv)));
    EXPECT_EQ(mode_of(m_paths.resolv) & 07777, 0644u);
    EXPECT_EQ(read_file(m_paths.resolv), zark_dns_file_text(m_servers));
    EXPECT_EQ(mode_of(m_paths.kept) & 07777, 0600u);
    EXPECT_EQ(etc_names(), std::vector<std::string>{"resolv.conf"});  // no temporary left

    ASSERT_EQ(dns.restore(), 0);
    // symlink_status does not follow links, so even a dangling symlink left at this path would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_paths.kept)));
    switch (o) {
      case orig::file:
      case orig::file_0640:
        EXPECT_EQ(read_file(m_paths.resolv), original);
        EXPECT_EQ(mode_of(m_paths.resolv) & 07777, o == orig::file ? 0644u : 0640u);
        break;
      case orig::symlink:
        ASSERT_TRUE(fs::is_symlink(m_paths.resolv));
        EXPECT_EQ(fs::read_symlink(m_paths.resolv).string(), target);
        break;
      case orig::absent:
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_paths.resolv)));
        break;
    }
    // Nothing kept: a second restore changes nothing.
    EXPECT_EQ(dns.restore(), 0);
  }
}

TEST_F(ZarkDnsFiles, restore_cases_after_a_crash_or_another_writer) {
  const std::string original = "nameserver 192.168.1.1\n";
  // A null current or after stands for the text zark_dns_file_text gives for m_servers. A null
  // record means that no record file is written.
  struct restore_case {
    const char *name;
    const char *record;   // null: none kept
    const char *current;  // what the resolver file holds at restore time; null: ours
    int rc;
    const char *after;  // the resolver file afterwards; null: ours
    bool record_stays;
  };
  const restore_case cases[] = {
      {"crashed while connected", "file 0644\nnameserver 192.168.1.1\n", nullptr, 0,
       "nameserver 192.168.1.1\n", false},
      {"another program wrote since", "file 0644\nnameserver 192.168.1.1\n",
       "nameserver 10.0.0.53\n", 0, "nameserver 10.0.0.53\n", false},
      {"nothing kept", nullptr, "nameserver 10.0.0.53\n", 0, "nameserver 10.0.0.53\n", false},
      {"record damaged", "garbage", nullptr, -1, nullptr, true},
  };
  for (const restore_case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_paths.kept);
    if (c.record) write_file(m_paths.kept, c.record);
    write_file(m_paths.resolv, c.current ? c.current : zark_dns_file_text(m_servers));
    // A new object that never applied anything, like a daemon started after a crash: restore has
    // only the two files to go by. A damaged record makes it fail and leave both as they are.
    zark_dns dns(m_log, m_paths);
    EXPECT_EQ(dns.restore(), c.rc);
    EXPECT_EQ(read_file(m_paths.resolv), c.after ? c.after : zark_dns_file_text(m_servers));
    EXPECT_EQ(fs::exists(m_paths.kept), c.record_stays);
  }
}

TEST_F(ZarkDnsFiles, a_second_connection_keeps_the_first_original) {
  // The putting back after the first connection failed: the record holds the
  // real original, and the file in place is ours.
  write_file(m_paths.resolv, "nameserver 192.168.1.1\n");
  zark_dns dns(m_log, m_paths);
  ASSERT_EQ(dns.apply("tun0", m_servers), 0);
  ASSERT_EQ(dns.apply("tun0", {"198.51.100.53"}), 0);
  EXPECT_EQ(read_file(m_paths.resolv), zark_dns_file_text({"198.51.100.53"}));
  ASSERT_EQ(dns.restore(), 0);
  EXPECT_EQ(read_file(m_paths.resolv), "nameserver 192.168.1.1\n");
}

TEST_F(ZarkDnsFiles, nothing_changes_when_the_resolver_cannot_be_kept) {
  // A directory in the resolver file's place: neither a file nor a symlink.
  fs::create_directory(m_paths.resolv);
  zark_dns dns(m_log, m_paths);
  // The original must be kept before anything is written, so a failure to keep it leaves the
  // directory in place and no record for a later restore to act on.
  EXPECT_EQ(dns.apply("tun0", m_servers), -1);
  EXPECT_TRUE(fs::is_directory(m_paths.resolv));
  EXPECT_FALSE(fs::exists(m_paths.kept));
  EXPECT_EQ(dns.apply("tun0", {}), -1);
}

TEST_F(ZarkDnsFiles, resolved_gets_per_link_dns_and_the_file_stays) {
  // A stand-in resolvectl that records its arguments, and a socket where
  // resolved's would be.
  const std::string calls = (m_dir.path() / "calls").string();
  m_paths.resolvectl = (m_dir.path() / "resolvectl").string();
  // Each run appends its arguments as one line, so the calls file shows the commands in order. The
  // exit status comes from FAIL in the inherited environment and is 0 when that is unset.
  write_file(m_paths.resolvectl, "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexit ${FAIL:-0}\n");
  chmod(m_paths.resolvectl.c_str(), 0755);
  m_paths.resolved_socket = (m_dir.path() / "resolve.sock").string();
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so the private directory's path must be short enough for
  // the whole name to fit.
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", m_paths.resolved_socket.c_str());
  ASSERT_EQ(bind(s, (struct sockaddr *)&sa, sizeof sa), 0);
  // Closing leaves the socket's file behind. Nothing listens on it, so what tells apply that
  // resolved is there is the path, not an answer.
  close(s);
  const std::string stub = "../run/systemd/resolve/stub-resolv.conf";
  ASSERT_EQ(symlink(stub.c_str(), m_paths.resolv.c_str()), 0);

  zark_dns dns(m_log, m_paths);
  ASSERT_EQ(dns.apply("tun3", {"1.1.1.1", "9.9.9.9"}), 0);
  EXPECT_EQ(read_file(calls),
            "dns tun3 1.1.1.1 9.9.9.9\ndomain tun3 ~.\ndefault-route tun3 true\n");
  EXPECT_EQ(fs::read_symlink(m_paths.resolv).string(), stub);
  EXPECT_FALSE(fs::exists(m_paths.kept));

  // resolved refuses: the resolver file is replaced instead, and comes back.
  setenv("FAIL", "1", 1);
  ASSERT_EQ(dns.apply("tun3", {"1.1.1.1"}), 0);
  unsetenv("FAIL");
  EXPECT_EQ(read_file(m_paths.resolv), zark_dns_file_text({"1.1.1.1"}));
  ASSERT_EQ(dns.restore(), 0);
  EXPECT_EQ(fs::read_symlink(m_paths.resolv).string(), stub);
}

}  // namespace
}  // namespace vel
