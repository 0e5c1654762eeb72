/*
 * Tests of the service socket's protocol codec: request codes as signed
 * bytes, command names, and replies byte for byte.
 */
#include "zark_srv_proto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vel;

TEST(zark_srv_proto, the_first_byte_is_the_code_as_a_signed_number) {
  struct Case {
    std::string request;
    int code;
    const char *name;  // nullptr: not a command
  };
  // The zero byte is built with a count because a string made from the literal "\0" would be
  // empty. Bytes from 0x80 up come out negative: 0x80 is 128, and 128 - 256 = -128.
  const Case cases[] = {
      {std::string(1, '\0'), 0, "zark_check"},
      {"\x02", 2, "zark_execute"},
      {"\x03", 3, "ping"},
      {"\x03 and whatever follows", 3, "ping"},
      {"\x01", 1, nullptr},  // the daemon's own control message type
      {"\x7f", 127, nullptr},
      {"\x80", -128, nullptr},
      {"\xff", -1, nullptr},
      {"A", 65, nullptr},
  };
  for (const Case &c : cases) {
    const int code = zark_srv_request_code(c.request.data(), c.request.size());
    EXPECT_EQ(code, c.code) << c.request;
    if (c.name == nullptr)
      EXPECT_EQ(zark_srv_command_name(code), nullptr) << code;
    else
      EXPECT_STREQ(zark_srv_command_name(code), c.name);
  }
}

TEST(zark_srv_proto, a_reply_is_the_code_byte_and_the_status_text_without_a_zero) {
  struct Case {
    int code;
    int status;
    std::string reply;
  };
  // The explicit length 7 is one code byte, three for "-s " and three digits. It keeps a leading
  // zero code, where a plain literal would end at once, and leaves out the terminating zero.
  const Case cases[] = {
      {k_srv_ping, 200, std::string("\x03-s 200", 7)},
      {k_srv_zark_check, 200, std::string("\x00-s 200", 7)},
      {k_srv_zark_check, 404, std::string("\x00-s 404", 7)},
      {k_srv_zark_execute, 503, std::string("\x02-s 503", 7)},
  };
  for (const Case &c : cases) {
    char buf[k_srv_reply_size];
    ssize_t n = zark_srv_format_reply(buf, sizeof buf, c.code, c.status);
    // This has to stop the test on a mismatch: a result of -1 cast to size_t below would make a
    // huge length.
    ASSERT_EQ(n, (ssize_t)c.reply.size());
    EXPECT_EQ(std::string(buf, (size_t)n), c.reply);
  }
}

TEST(zark_srv_proto, a_reply_that_does_not_fit_fails) {
  // The array stays 8 bytes and only the size passed shrinks. The 7-byte reply fits in 8; with 5
  // it is refused whole, not cut short, and 0 leaves no room even for the code byte.
  char buf[8];
  EXPECT_EQ(zark_srv_format_reply(buf, 8, 3, 200), 7);
  EXPECT_EQ(zark_srv_format_reply(buf, 5, 3, 200), -1);
  EXPECT_EQ(zark_srv_format_reply(buf, 1, 3, 200), -1);
  EXPECT_EQ(zark_srv_format_reply(buf, 0, 3, 200), -1);
}

}  // namespace
