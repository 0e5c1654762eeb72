/*
 * Tests of the exit node's access log: the line as a pure function, the
 * queue (zark_access_log) with the origin look-up through the peer table,
 * and the flush job that appends every proxy's queued lines to the day's
 * file.
 * Threads: the test's own thread.
 */
#include "zark_access_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "odr.h"
#include "vtc_log.h"
#include "zark_fake_peers.h"
#include "zark_lwip_jobs.h"
#include "zark_lwip_packets.h"
#include "zark_lwip_proxy.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using test::ip4;

// A file in memory for drain to write to; text() closes it and returns
// what was written.
class mem_file {
 public:
  mem_file() : m_fp(open_memstream(&m_text, &m_len)) {
    if (m_fp == nullptr) abort();
  }
  ~mem_file() {
    if (m_fp != nullptr) fclose(m_fp);
    free(m_text);
  }
  mem_file(const mem_file &) = delete;
  mem_file &operator=(const mem_file &) = delete;

  FILE *fp() const { return m_fp; }
  std::string text() {
    if (m_fp != nullptr) fclose(m_fp);
    m_fp = nullptr;
    return std::string(m_text, m_len);
  }

 private:
  char *m_text = nullptr;
  size_t m_len = 0;
  FILE *m_fp;
};

// ---- the line ------------------------------------------------------------------

TEST(zark_access_log, line_format_table) {
  struct line_case {
    const char *proto;
    time_t t;
    const char *origin;
    uint32_t src;  // host order
    uint16_t sport;
    uint32_t dst;
    uint16_t dport;
    const char *want;
  };
  const line_case cases[] = {
      {"TCP", 1714564800, "198.51.100.7", ip4(10, 155, 37, 201), 51514, ip4(203, 0, 113, 5), 443,
       "2024-05-01 12:00:00 GMT TCP 198.51.100.7 10.155.37.201:51514 -> 203.0.113.5:443"},
      // A source that no connected peer owns: empty origin, two spaces.
      {"TCP", 0, "", ip4(10, 155, 1, 2), 1, ip4(192, 0, 2, 80), 80,
       "1970-01-01 00:00:00 GMT TCP  10.155.1.2:1 -> 192.0.2.80:80"},
      {"UDP", 1735689599, "203.0.113.200", ip4(10, 155, 255, 254), 65535, ip4(8, 8, 8, 8), 53,
       "2024-12-31 23:59:59 GMT UDP 203.0.113.200 10.155.255.254:65535 -> 8.8.8.8:53"},
  };
  for (const line_case &c : cases) {
    EXPECT_EQ(
        zark_access_log_line(c.proto, c.t, c.origin, htonl(c.src), c.sport, htonl(c.dst), c.dport),
        c.want);
  }
}

TEST(zark_access_log, overlong_origin_is_cut_to_the_line_limit) {
  std::string origin(10000, 'o');
  std::string line = zark_access_log_line("TCP", 0, origin, htonl(ip4(10, 155, 1, 2)), 1,
                                          htonl(ip4(192, 0, 2, 80)), 80);
  EXPECT_EQ(line.size(), ZARK_ACCESS_LOG_LINE_MAX);
  EXPECT_EQ(line.rfind("1970-01-01 00:00:00 GMT TCP ooo", 0), 0u);
}

TEST(zark_access_log, drain_writes_lines_in_order_and_empties_the_queue) {
  zark_access_log log;
  log.push("one");
  log.push("two");
  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  ASSERT_NE(fp, nullptr);
  log.drain(fp);
  log.drain(fp);  // nothing more
  fclose(fp);
  EXPECT_EQ(std::string(text, len), "one\ntwo\n");
  free(text);
  EXPECT_EQ(log.size(), 0u);
}

// ---- the queue -----------------------------------------------------------------

TEST(zark_access_log, log_session_names_the_origin_of_the_source_or_none) {
  test::fake_peers peers;
  peers.set_origin(htonl(ip4(10, 155, 37, 201)), "198.51.100.7");
  zark_access_log log;
  log.log_session(&peers, "TCP", 1714564800, htonl(ip4(10, 155, 37, 201)), 51514,
                  htonl(ip4(203, 0, 113, 5)), 443);
  log.log_session(&peers, "UDP", 1714564801, htonl(ip4(10, 155, 9, 9)), 5,
                  htonl(ip4(192, 0, 2, 53)), 53);
  EXPECT_EQ(peers.origins_asked(),
            (std::vector<uint32_t>{htonl(ip4(10, 155, 37, 201)), htonl(ip4(10, 155, 9, 9))}));
  EXPECT_EQ(log.size(), 2u);
  mem_file out;
  log.drain(out.fp());
  EXPECT_EQ(out.text(),
            "2024-05-01 12:00:00 GMT TCP 198.51.100.7 10.155.37.201:51514 -> 203.0.113.5:443\n"
            "2024-05-01 12:00:01 GMT UDP  10.155.9.9:5 -> 192.0.2.53:53\n");
}

TEST(zark_access_log, clear_drops_every_queued_line) {
  zark_access_log log;
  log.push("one");
  log.push("two");
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  mem_file out;
  log.drain(out.fp());
  EXPECT_EQ(out.text(), "");
}

// ---- the day's file ----------------------------------------------------------------

// A proxy as the flush job sees it: a real access-log queue, and a record
// of the drains in the order they came.
class queued_lines : public zark_lwip_proxy {
 public:
  queued_lines(std::string name, std::vector<std::string> *calls)
      : m_name(std::move(name)), m_calls(calls) {}
  void push(std::initializer_list<const char *> lines) {
    for (const char *l : lines) m_log.push(l);
  }
  void set_peer_server_manager(zark_lwip_peers *) override {}
  int collect(zark_lwip_pollset &) override { return 0; }
  void process(const zark_lwip_pollset &) override {}
  void log_stat() override {}
  void drain_access_log(FILE *fp) override {
    if (m_calls != nullptr) m_calls->push_back(m_name + ".drain");
    m_log.drain(fp);
  }
  size_t access_log_size() override { return m_log.size(); }

 private:
  std::string m_name;
  std::vector<std::string> *m_calls;
  zark_access_log m_log;
};

TEST(zark_lwip_jobs, access_log_name_follows_the_utc_day) {
  struct {
    double t;
    const char *want;
  } cases[] = {
      {1714607999.0, "velzark_access_log-20240501.txt"},  // 2024-05-01 23:59:59 UTC
      {1714608000.0, "velzark_access_log-20240502.txt"},  // 2024-05-02 00:00:00 UTC
      {0.0, "velzark_access_log-19700101.txt"},
  };
  for (const auto &c : cases) {
    char buf[4096];
    EXPECT_STREQ(zark_lwip_access_log_name(buf, sizeof(buf), c.t), c.want);
  }
}

TEST(zark_lwip_jobs, flush_appends_tcp_lines_then_udp_lines_to_the_days_file) {
  test::scoped_workdir dir;
  std::vector<std::string> calls;
  queued_lines tcp("tcp", &calls);
  queued_lines udp("udp", &calls);
  struct vtc_handle *vl = vtc_logopen("lwip", nullptr);
  zark_lwip_proxy *proxies[] = {&tcp, &udp};

  // Even with nothing queued the day's file is made.
  EXPECT_EQ(zark_lwip_flush_access_log(vl, proxies, 2, 1714607999.0), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "velzark_access_log-20240501.txt"));
  EXPECT_EQ(test::read_file(dir.path() / "velzark_access_log-20240501.txt"), "");

  tcp.push({"t1", "t2"});
  udp.push({"u1"});
  EXPECT_EQ(zark_lwip_flush_access_log(vl, proxies, 2, 1714607999.5), 0);
  udp.push({"u2"});
  EXPECT_EQ(zark_lwip_flush_access_log(vl, proxies, 2, 1714608000.0), 0);
  EXPECT_EQ(test::read_file(dir.path() / "velzark_access_log-20240501.txt"), "t1\nt2\nu1\n");
  EXPECT_EQ(test::read_file(dir.path() / "velzark_access_log-20240502.txt"), "u2\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"tcp.drain", "udp.drain", "tcp.drain", "udp.drain",
                                             "tcp.drain", "udp.drain"}));
  vtc_logclose(vl);
}

// The access log names other people's destinations: the owner's alone, or
// 0640 with the log readers' group, whatever the umask and the file's mode.
TEST(zark_lwip_jobs, access_log_is_shut_to_others_whatever_the_umask) {
  const bool root = geteuid() == 0;
  struct mode_case {
    mode_t mask;
    long group;  // -1: no readers
    mode_t mode;
  };
  const mode_case cases[] = {
      {000, -1, 0600}, {077, -1, 0600}, {000, 4242, 0640}, {077, 4242, 0640}};
  for (const mode_case &c : cases) {
    if (c.group >= 0 && !root) continue;  // only root gives a file another group
    SCOPED_TRACE(testing::Message() << std::oct << c.mask << " " << std::dec << c.group);
    test::scoped_workdir dir;
    const auto path = dir.path() / "velzark_access_log-20240501.txt";
    queued_lines tcp("tcp", nullptr);
    struct vtc_handle *vl = vtc_logopen("lwip", nullptr);
    zark_lwip_proxy *proxies[] = {&tcp, nullptr};
    // A file an earlier version left open to all is shut too.
    test::write_file(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    mode_t old_mask = umask(c.mask);
    ODR_set_log_group(c.group);
    EXPECT_EQ(zark_lwip_flush_access_log(vl, proxies, 2, 1714607999.0), 0);
    ODR_set_log_group(-1);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.group >= 0) {
      EXPECT_EQ(long(st.st_gid), c.group);
    }
    vtc_logclose(vl);
  }
}

TEST(zark_lwip_jobs, unopenable_file_keeps_the_lines_queued) {
  test::scoped_workdir dir;
  std::filesystem::create_directory(dir.path() / "velzark_access_log-20240501.txt");
  queued_lines tcp("tcp", nullptr);
  tcp.push({"kept"});
  struct vtc_handle *vl = vtc_logopen("lwip", nullptr);
  zark_lwip_proxy *proxies[] = {&tcp, nullptr};
  EXPECT_EQ(zark_lwip_flush_access_log(vl, proxies, 2, 1714600000.0), -1);
  EXPECT_EQ(tcp.access_log_size(), 1u);
  vtc_logclose(vl);
}

}  // namespace
}  // namespace vel
