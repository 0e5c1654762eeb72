/*
 * Tests of the HTTPS client against the local test TLS server: reply
 * framing (Content-Length, chunked, until close), malformed replies, buffer
 * limits, silence and stop handling, certificate checks and the request
 * text on the wire. Log lines are captured through a log hook.
 */
#include "vhttps.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "odr_fd.h"
#include "tls_test_server.h"
#include "vhttps_rx.h"
#include "vtc_log.h"

namespace {

using tls_test::cert_kind;
using tls_test::connection;
using tls_test::tls_server;

// Taken by the hook, by clear_log() and by logged(), so a line appended during a request cannot
// collide with a test that scans or empties the list.
std::mutex g_log_mtx;
std::vector<std::string> g_log_lines; /* guarded by g_log_mtx */

// Keeps the formatted text alone; level, format and elapsed time are ignored. Lines pile up until
// clear_log(), so a test that makes several requests and expects a line to be absent has to clear
// between them.
int capture_hook(int level, const char *fmt, const char *text, double elapsed) {
  std::lock_guard<std::mutex> lock(g_log_mtx);
  g_log_lines.emplace_back(text);
  return -1; /* also write it to the stream, for reading failed runs */
}

// What one request() call gave back. The body is filled in only when rc is 0, so after a failure
// it is empty whatever the receive buffer holds.
struct outcome {
  int rc = 0;
  int code = 0;
  std::string body;
  int stop_reason = 0;
  double seconds = 0;
};

class VhttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_test::init_test_pki();
    VHTTPS_init();
  }

  // The log is emptied before the handle is opened, so logged() sees nothing from an earlier test.
  // The verbosity is a global, hence the saved copy that TearDown() puts back.
  void SetUp() override {
    m_saved_verbose = vtc_verbose;
    vtc_verbose = 4; /* dumps and traces run too */
    clear_log();
    m_vl = vtc_logopen("test", capture_hook);
  }

  void TearDown() override {
    vtc_logclose(m_vl);
    vtc_verbose = m_saved_verbose;
  }

  // Runs one GET or POST with a fresh argument record and collects the results. The length
  // variable works both ways: it carries the capacity in and the body length out.
  outcome request(bool post, const std::string &host_port, size_t capacity = 4096,
                  int io_timeout = 5, std::stop_token stop = {}) {
    std::vector<char> buf(capacity + 8, '#'); /* 8 guard bytes after the capacity */
    size_t len = capacity;
    struct vhttps_arg arg;
    vhttps_arg_init(&arg);
    arg.host_port = host_port.c_str();
    arg.url = "/s/test";
    arg.resp_buf = buf.data();
    arg.resp_buflen = &len;
    arg.io_timeout = io_timeout;
    // Has to come after vhttps_arg_init(), which replaces the stop token with an empty one along
    // with the other defaults.
    arg.stop = std::move(stop);
    // The header text brings its own line end, since it goes onto the wire as it stands. A GET
    // keeps the defaults from vhttps_arg_init(): empty headers and a null body.
    if (post) {
      arg.headers = "Content-Type: application/json\r\n";
      arg.body = "{\"k\":1}";
    }
    outcome out;
    auto t0 = std::chrono::steady_clock::now();
    out.rc = post ? VHTTPS_post(m_vl, &arg) : VHTTPS_get(m_vl, &arg);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.code = arg.resp_code;
    out.stop_reason = arg.stop_reason;
    // The length is read as a body length only after success. The explicit length in assign()
    // keeps zero bytes and needs no terminator in the buffer.
    if (out.rc == 0) {
      EXPECT_LE(len, capacity);
      out.body.assign(buf.data(), len);
    }
    // Runs after failures too, so a request that is refused for lack of space must also leave the
    // 8 guard bytes untouched.
    for (size_t i = capacity; i < buf.size(); i++)
      EXPECT_EQ(buf[i], '#') << "written past capacity";
    return out;
  }

  static void clear_log() {
    std::lock_guard<std::mutex> lock(g_log_mtx);
    g_log_lines.clear();
  }

  // True if the needle lies inside a single captured line; text that spans two lines is not found.
  // An empty needle matches as soon as one line exists.
  static bool logged(const std::string &needle) {
    std::lock_guard<std::mutex> lock(g_log_mtx);
    for (const auto &line : g_log_lines)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  struct vtc_handle *m_vl = nullptr;
  unsigned m_saved_verbose = 2;
};

// Builds a reply with n header lines, the status line not counted: n - 1 fillers, then
// Content-Length. With n = 46 the fillers run from X-Filler-0 to X-Filler-44. The length comes
// last, so the body is framed correctly only if the whole head was parsed.
std::string head_with_lines(int n) {
  std::string s = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < n - 1; i++) s += "X-Filler-" + std::to_string(i) + ": v\r\n";
  s += "Content-Length: 4\r\n\r\nzyxw";
  return s;
}

/* ---- one scripted reply, read by GET and by POST ---- */

struct reply_case {
  const char *name;
  std::string reply;
  int rc;
  // Compared, like the body, only when rc is 0; the 0 and the empty string in failing rows are
  // just fillers.
  int code;
  std::string body;
  // Each entry must occur in some captured line, for failing and for successful replies alike.
  std::vector<std::string> log_has;
};

// Ends after the status line, so a case can add headers, while kChunkedHead already includes the
// blank line and is followed by chunk data. Both must stay above the table: objects at namespace
// scope are initialised in the order of their definition, and the table copies these strings.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The log texts show how a bad chunk is reported: the offending byte in hex, then its index in the
// size line. In "5;x=1" the semicolon is 3b at 1, in "5 ;x" it is 3b at 2. A blank after the size
// is accepted, so "a " announces 10 bytes. Wrong bytes after the chunk data are only logged: in
// "helloXY0" X is 58 and Y is 59, and reading goes on with the last chunk. Header lines are
// accepted up to 46 and refused at 47.
const reply_case kReplyCases[] = {
    {"ContentLength", kOk + "Content-Length: 5\r\n\r\nhello", 0, 200, "hello", {}},
    {"ContentLengthZero", kOk + "Content-Length: 0\r\n\r\n", 0, 200, "", {}},
    {"ContentLengthCapitalsAndExtraBytes",
     "HTTP/1.1 201 Created\r\nCONTENT-LENGTH: 3\r\n\r\nabcEXTRA",
     0,
     201,
     "abc",
     {}},
    {"ContentLengthHex", kOk + "Content-Length: 0x4\r\n\r\nwxyzpast", 0, 200, "wxyz", {}},
    {"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nzq", 0, 200, "zq", {}},
    {"LfCrLfEnd", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nzq", 0, 200, "zq", {}},
    {"NoReasonPhrase", "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n", 0, 204, "", {}},
    {"FortySixHeaderLines", head_with_lines(46), 0, 200, "zyxw", {}},
    {"Chunked", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", 0, 200, "hello", {}},
    {"ChunkedSeveral",
     kChunkedHead + "3\r\nabc\r\na \r\n0123456789\r\n0\r\n\r\n",
     0,
     200,
     "abc0123456789",
     {}},
    {"ChunkedBadTail",
     kChunkedHead + "5\r\nhelloXY0\r\n\r\n",
     0,
     200,
     "hello",
     {"Wrong chunk tail[0] = 58", "Wrong chunk tail[1] = 59"}},
    {"ChunkedCapitalIsNotChunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     0,
     200,
     "5\r\nhello\r\n0\r\n\r\n",
     {}},
    {"NoLength200UntilClose", kOk + "\r\nuntil close", 0, 200, "until close", {}},
    {"NoLength404IsEmpty", "HTTP/1.1 404 Not Found\r\n\r\nignored", 0, 404, "", {}},
    {"ContentLengthShort", kOk + "Content-Length: 10\r\n\r\nabc", -1, 0, "", {}},
    {"NoStatusToken", "HTTP/1.1\r\n\r\n", -1, 0, "", {"VELEC_00212"}},
    {"GarbageHead", "garbage\r\n\r\n", -1, 0, "", {"VELEC_00212"}},
    {"EmptyHead", "\r\n\r\n", -1, 0, "", {"VELEC_00212"}},
    {"FortySevenHeaderLines", head_with_lines(47), -1, 0, "", {"VELEC_00212"}},
    {"ChunkNoDigits", kChunkedHead + "zz\r\nab\r\n0\r\n\r\n", -1, 0, "", {"chunked fail 7a @ 0"}},
    {"ChunkExtension",
     kChunkedHead + "5;x=1\r\nhello\r\n0\r\n\r\n",
     -1,
     0,
     "",
     {"chunked fail 3b @ 1"}},
    {"ChunkExtensionAfterBlank",
     kChunkedHead + "5 ;x\r\nhello\r\n0\r\n\r\n",
     -1,
     0,
     "",
     {"chunked fail 3b @ 2"}},
    {"ChunkNegative",
     kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n",
     -1,
     0,
     "",
     {"chunked fail 2d @ 0"}},
    {"ChunkTooLarge", kChunkedHead + "fffffffffffffffff\r\n", -1, 0, "", {"chunked fail"}},
    {"ChunkCutShort", kChunkedHead + "5\r\nhel", -1, 0, "", {}},
    {"ChunkedWithoutLastChunk", kChunkedHead + "5\r\nhello\r\n", -1, 0, "", {}},
};

// The bool selects the method: true for POST, false for GET. Combine() below pairs each row with
// both values, so the two methods must treat the same reply alike.
class VhttpsReplyTest : public VhttpsTest,
                        public ::testing::WithParamInterface<std::tuple<reply_case, bool>> {};

TEST_P(VhttpsReplyTest, Reply) {
  const reply_case &c = std::get<0>(GetParam());
  const bool post = std::get<1>(GetParam());
  tls_server server(cert_kind::localhost, tls_test::reply_and_close(c.reply));
  outcome out = request(post, server.host_port());
  EXPECT_EQ(out.rc, c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.body, c.body);
    /* The body itself never reaches the log, even at the highest verbosity. */
    if (c.body.size() >= 4) {
      // Shorter bodies such as "zq" could turn up in a log line by chance, and an empty one would
      // match any line, so they are left out of this check.
      EXPECT_FALSE(logged(c.body));
    }
  }
  for (const auto &needle : c.log_has) EXPECT_TRUE(logged(needle)) << needle;
  EXPECT_FALSE(logged("HTTP rx timeout")) << "a framed reply must not wait for silence";
}

INSTANTIATE_TEST_SUITE_P(Replies, VhttpsReplyTest,
                         ::testing::Combine(::testing::ValuesIn(kReplyCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<VhttpsReplyTest::ParamType> &info) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores. The suffix keeps the two runs of one row apart, and row
                           // names must not contain blanks or dashes.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Post" : "Get");
                         });

/* ---- buffer limits ---- */

TEST_F(VhttpsTest, BodyOfExactCapacityIsCopiedOneMoreFails) {
  const std::string body = "0123456789abcdef";
  const std::string reply = kOk + "Content-Length: 16\r\n\r\n" + body;
  {
    tls_server server(cert_kind::localhost, tls_test::reply_and_close(reply));
    outcome out = request(false, server.host_port(), body.size());
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.body, body);
  }
  {
    tls_server server(cert_kind::localhost, tls_test::reply_and_close(reply));
    // The same 16-byte body with room for 15: the request fails as a whole instead of handing back
    // a shortened body.
    outcome out = request(false, server.host_port(), body.size() - 1);
    EXPECT_EQ(out.rc, -1);
    EXPECT_TRUE(logged("[ERROR] Not enough buffer space"));
  }
}

// Makes a reply of exactly total bytes, head included. The total must be larger than the head, or
// the subtraction would wrap around.
std::string reply_filling_buffer(size_t total) {
  /* Head length depends on the digits of the length: settle it. */
  size_t body = total;
  std::string head;
  // With total = 1000, the first round writes 1000 into a 41-byte head and gets body 959; the
  // second writes 959 into 40 bytes and gets 960; the third writes 960, again 40 bytes, and 960
  // stays. Head and body then agree and add up to 1000.
  for (int i = 0; i < 3; i++) {
    head = kOk + "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    body = total - head.size();
  }
  return head + std::string(body, 'b');
}

TEST_F(VhttpsTest, ReplyFillingReceiveBufferIsRead) {
  const std::string reply = reply_filling_buffer(VHTTPS_NRXBUF - 1);
  tls_server server(cert_kind::localhost, tls_test::reply_and_close(reply));
  // The caller's buffer is larger than the body, so the receive buffer is the only limit this test
  // can meet.
  outcome out = request(true, server.host_port(), VHTTPS_NRXBUF);
  EXPECT_EQ(out.rc, 0);
  // The position of the blank line plus its 4 bytes is the head length, so the sum checks that no
  // byte of the reply was lost.
  EXPECT_EQ(out.body.size() + reply.find("\r\n\r\n") + 4, VHTTPS_NRXBUF - 1);
}

struct oversize_case {
  const char *name;
  std::string head;
  // With 0 the server sends nothing after the head, so the failure has to come from the announced
  // size alone.
  size_t stream_bytes; /* sent after the head */
};

class VhttpsOversizeTest : public VhttpsTest,
                           public ::testing::WithParamInterface<oversize_case> {};

TEST_P(VhttpsOversizeTest, ReplyOverReceiveBufferFailsCleanly) {
  const oversize_case &c = GetParam();
  tls_server server(cert_kind::localhost, [&c](connection &conn) {
    conn.read_request();
    conn.send(c.head);
    const std::string block(64 * 1024, 'x');
    // Whole blocks are sent until the count is reached, so the total may exceed stream_bytes by
    // less than one block. A failing send is an expected end, because the client stops reading
    // once it has given up.
    for (size_t sent = 0; sent < c.stream_bytes; sent += block.size())
      if (!conn.send(block)) return; /* the client gave up */
    conn.close_notify();
  });
  // The 8 MiB capacity exceeds the announced 3145728 bytes, which is also hex 300000. The caller's
  // buffer therefore cannot be the reason for the failure; the receive buffer is.
  outcome out = request(false, server.host_port(), 8 * 1024 * 1024);
  EXPECT_EQ(out.rc, -1);
  EXPECT_TRUE(logged("VELEC_00211"));
}

// The first two rows announce too much and send no body. The last two announce no size and overrun
// the buffer by 64 KiB, one in the body and one inside a header value that never ends.
INSTANTIATE_TEST_SUITE_P(
    Oversize, VhttpsOversizeTest,
    ::testing::Values(oversize_case{"ContentLength", kOk + "Content-Length: 3145728\r\n\r\n", 0},
                      oversize_case{"HugeChunk", kChunkedHead + "300000\r\n", 0},
                      oversize_case{"UntilClose", kOk + "\r\n", VHTTPS_NRXBUF + 64 * 1024},
                      oversize_case{"EndlessHead",
                                    "HTTP/1.1 200 OK\r\nX: ", VHTTPS_NRXBUF + 64 * 1024}),
    [](const ::testing::TestParamInfo<oversize_case> &info) { return info.param.name; });

/* ---- silence, stop request, closed connection ---- */

TEST_F(VhttpsTest, SilentServerFailsAfterIoTimeout) {
  tls_server server(cert_kind::localhost, tls_test::reply_and_stay_silent(""));
  outcome out = request(false, server.host_port(), 4096, 2);
  EXPECT_EQ(out.rc, -1);
  EXPECT_TRUE(logged("HTTP rx timeout (fd:"));
  EXPECT_TRUE(logged(" 2 ms)"));
  EXPECT_TRUE(logged("[ERROR] VHTTPS_rxbody error"));
  /* The silence limit bounds the wait once, not once per blocking read. */
  EXPECT_GE(out.seconds, 1.5);
  // A second full wait of 2 seconds would bring the total to 4 and break this bound, while the
  // lower one shows that the client did wait.
  EXPECT_LT(out.seconds, 3.9);
}

TEST_F(VhttpsTest, SilenceAfterBodyWithoutLengthEndsBody) {
  tls_server server(cert_kind::localhost, tls_test::reply_and_stay_silent(kOk + "\r\npartial"));
  outcome out = request(false, server.host_port(), 4096, 2);
  // When neither a length nor chunking frames the body, the silence limit counts as its end and
  // the request succeeds. A body cut short of its Content-Length fails instead.
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.body, "partial");
}

// Covers GET and POST, each with the stop requested before the call and about 300 ms after the
// thread starts.
TEST_F(VhttpsTest, StopRequestEndsWaitWithReasonOne) {
  for (bool post : {false, true}) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(post ? "POST" : "GET") + (before ? ", stopped before" : ""));
      clear_log();
      tls_server server(cert_kind::localhost, tls_test::reply_and_stay_silent(""));
      // A new source for each round: once requested, a stop cannot be taken back, so a shared one
      // would make the later rounds start stopped.
      std::stop_source stop;
      if (before) stop.request_stop();
      // The thread refers to the local source and must be joined before the round ends. If the
      // stop was already requested, its own request changes nothing.
      std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
      });
      // The io_timeout of 30 seconds is far above the 15 checked below, so a wait that ends in
      // time cannot have ended through silence.
      outcome out = request(post, server.host_port(), 4096, 30, stop.get_token());
      stopper.join();
      EXPECT_EQ(out.rc, -1);
      if (post) {
        EXPECT_EQ(out.stop_reason, VHTTPS_STOP_REQUESTED);
        EXPECT_FALSE(logged("VHTTPS_rxbody error"));
      } else {
        EXPECT_EQ(out.stop_reason, VHTTPS_STOP_NONE) << "only POST reports the reason";
      }
      EXPECT_TRUE(logged("Stopping the HTTP request."));
      EXPECT_FALSE(logged("vhttps_rxhdr error"));
      EXPECT_FALSE(logged("HTTP rx timeout"));
      EXPECT_LT(out.seconds, 15.0) << "the stop must end the wait long before io_timeout";
    }
  }
}

TEST_F(VhttpsTest, StopRequestDoesNotEndAReplyThatArrives) {
  tls_server server(cert_kind::localhost,
                    tls_test::reply_and_close(kOk + "Content-Length: 2\r\n\r\nzq"));
  std::stop_source stop;
  // The token can be stopped but never is: carrying one must not change the result or the reason
  // of a normal reply.
  outcome out = request(true, server.host_port(), 4096, 5, stop.get_token());
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.stop_reason, VHTTPS_STOP_NONE);
}

struct close_case {
  const char *name;
  bool close_alert; /* TLS close alert before the socket is closed */
};

class VhttpsCloseTest : public VhttpsTest, public ::testing::WithParamInterface<close_case> {};

// The server reads the request and sends no byte of a reply. POST reports this as its own stop
// reason and logs no error line, with or without the TLS close alert.
TEST_P(VhttpsCloseTest, BeforeHeadGivesReasonTwoNoErrorLine) {
  const bool alert = GetParam().close_alert;
  tls_server server(cert_kind::localhost, [alert](connection &conn) {
    conn.read_request();
    if (alert) conn.close_notify();
  });
  outcome out = request(true, server.host_port());
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.stop_reason, VHTTPS_STOP_CLOSED);
  EXPECT_FALSE(logged("vhttps_rxhdr error"));
  EXPECT_FALSE(logged("VHTTPS_rxbody error"));
}

// The same close seen by GET, which gives no reason to its caller and logs the body error line
// instead. The head error line stays absent in both methods.
TEST_P(VhttpsCloseTest, GetReportsCloseBeforeHeadAsRxbodyError) {
  const bool alert = GetParam().close_alert;
  tls_server server(cert_kind::localhost, [alert](connection &conn) {
    conn.read_request();
    if (alert) conn.close_notify();
  });
  outcome out = request(false, server.host_port());
  EXPECT_EQ(out.rc, -1);
  EXPECT_FALSE(logged("vhttps_rxhdr error"));
  EXPECT_TRUE(logged("[ERROR] VHTTPS_rxbody error"));
}

INSTANTIATE_TEST_SUITE_P(Close, VhttpsCloseTest,
                         ::testing::Values(close_case{"WithCloseAlert", true},
                                           close_case{"Abrupt", false}),
                         [](const ::testing::TestParamInfo<close_case> &info) {
                           return info.param.name;
                         });

/* ---- certificates ---- */

struct cert_case {
  const char *name;
  cert_kind cert;
  // Used to connect and also checked against the certificate, so one server can be tried by name
  // and by address.
  const char *host;
  int rc;
  // Read only in rows with a failing rc; the empty strings in the trusted rows are not used.
  const char *verify_text; /* in the handshake failure line */
};

class VhttpsCertTest : public VhttpsTest, public ::testing::WithParamInterface<cert_case> {};

TEST_P(VhttpsCertTest, HandshakeChecksChainAndName) {
  const cert_case &c = GetParam();
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    clear_log();
    tls_server server(c.cert, tls_test::reply_and_close(kOk + "Content-Length: 2\r\n\r\nzq"));
    outcome out = request(post, server.host_port(c.host));
    EXPECT_EQ(out.rc, c.rc);
    // The client can return before the server has recorded the failed handshake, so the server is
    // stopped before its counters and last request are read.
    server.stop();
    if (c.rc == 0) {
      EXPECT_EQ(out.body, "zq");
      EXPECT_EQ(server.failed_handshakes(), 0);
    } else {
      EXPECT_EQ(server.failed_handshakes(), 1);
      EXPECT_TRUE(logged(c.verify_text)) << c.verify_text;
      EXPECT_TRUE(server.last_request().empty()) << "no request after a failed handshake";
      /* GET logs the queued TLS errors; POST prints them to standard error. */
      EXPECT_EQ(logged("ssl_error: "), !post);
    }
  }
}

// The other_host rows fail on the name or address, while the untrusted row uses a matching host
// and fails on the chain. Each half of the verification is thus tested alone.
INSTANTIATE_TEST_SUITE_P(
    Certs, VhttpsCertTest,
    ::testing::Values(
        cert_case{"TrustedLocalhost", cert_kind::localhost, "localhost", 0, ""},
        cert_case{"TrustedIpAddress", cert_kind::localhost, "127.0.0.1", 0, ""},
        cert_case{"OtherHostName", cert_kind::other_host, "localhost", -1, "hostname mismatch"},
        cert_case{"OtherHostForIp", cert_kind::other_host, "127.0.0.1", -1, "IP address mismatch"},
        cert_case{"UntrustedCa", cert_kind::untrusted, "localhost", -1,
                  "unable to get local issuer certificate"}),
    [](const ::testing::TestParamInfo<cert_case> &info) { return info.param.name; });

/* ---- the request on the wire ---- */

TEST_F(VhttpsTest, GetSendsRequestLineAndConnectionCloseWithServerName) {
  tls_server server(cert_kind::localhost,
                    tls_test::reply_and_close(kOk + "Content-Length: 0\r\n\r\n"));
  ASSERT_EQ(request(false, server.host_port()).rc, 0);
  EXPECT_EQ(server.last_request(), "GET /s/test HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(server.last_server_name(), "localhost");
}

TEST_F(VhttpsTest, PostSendsLengthHeadersAndBody) {
  tls_server server(cert_kind::localhost,
                    tls_test::reply_and_close(kOk + "Content-Length: 0\r\n\r\n"));
  ASSERT_EQ(request(true, server.host_port()).rc, 0);
  // The 7 is the byte count of {"k":1}. The caller's headers follow the two that the client writes
  // itself, and the comparison is exact, so an added or reordered header breaks the test.
  EXPECT_EQ(server.last_request(),
            "POST /s/test HTTP/1.1\r\nContent-Length: 7\r\nConnection: close\r\n"
            "Content-Type: application/json\r\n\r\n{\"k\":1}");
}

TEST_F(VhttpsTest, NoServerNameSentForAddress) {
  tls_server server(cert_kind::localhost,
                    tls_test::reply_and_close(kOk + "Content-Length: 0\r\n\r\n"));
  ASSERT_EQ(request(false, server.host_port("127.0.0.1")).rc, 0);
  EXPECT_EQ(server.last_server_name(), "");
}

/* ---- connecting ---- */

TEST_F(VhttpsTest, RefusedConnectionIsLoggedWithCodeAndErrno) {
  /* A bound socket that does not listen keeps the port and refuses. */
  odr_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(fd.valid());
  struct sockaddr_in sin = {};
  // The port stays 0, which lets the kernel choose a free one; getsockname() then tells which. The
  // descriptor must remain open through both requests so that nothing else can take the port.
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), &len), 0);
  const std::string host_port = "localhost:" + std::to_string(ntohs(sin.sin_port));

  EXPECT_EQ(request(false, host_port).rc, -1);
  // 111 is ECONNREFUSED on Linux. GET names the address in this line and POST does not, hence the
  // two different texts.
  EXPECT_TRUE(logged("[ERROR] Failed to communicate with server " + host_port + ": 4 111"));
  EXPECT_EQ(request(true, host_port).rc, -1);
  EXPECT_TRUE(logged("[ERROR] Failed to communicate with server: 4 111"));
}

TEST_F(VhttpsTest, AddressWithoutHostNameIsRefused) {
  tls_server server(cert_kind::localhost,
                    tls_test::reply_and_close(kOk + "Content-Length: 0\r\n\r\n"));
  // The port has a listening server behind it, so the failure comes from the empty host part and
  // not from a refused connection.
  EXPECT_EQ(request(false, ":" + std::to_string(server.port())).rc, -1);
  EXPECT_TRUE(logged("VELEC_00213"));
}

TEST(VhttpsArgTest, InitSetsDefaults) {
  struct vhttps_arg arg;
  std::stop_source earlier;
  arg.stop = earlier.get_token();
  // Values other than the defaults go in first, so the checks below prove that vhttps_arg_init()
  // writes these fields.
  arg.conn_timeout = arg.io_timeout = arg.resp_code = arg.stop_reason = 0x5a;
  arg.headers = arg.url = arg.body = arg.host_port = "x";
  vhttps_arg_init(&arg);
  EXPECT_EQ(arg.conn_timeout, 10);
  EXPECT_EQ(arg.io_timeout, 30);
  EXPECT_STREQ(arg.headers, "");
  EXPECT_EQ(arg.host_port, nullptr);
  EXPECT_EQ(arg.url, nullptr);
  EXPECT_EQ(arg.body, nullptr);
  EXPECT_EQ(arg.resp_buf, nullptr);
  EXPECT_EQ(arg.resp_buflen, nullptr);
  // The source of the old token still exists, so this is false only because the token itself was
  // replaced.
  EXPECT_FALSE(arg.stop.stop_possible());
  EXPECT_EQ(arg.resp_code, 0);
  EXPECT_EQ(arg.stop_reason, 0);
}

}  // namespace
