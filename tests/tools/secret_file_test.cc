// TURN password read from a file: first line only, line ends stripped,
// errors that never show the file's text.
#include "secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vel {
namespace {

// Hands read_secret_file a real file whose bytes and mode the test picks through write(), then
// checks the return value, the secret, the error text and the flag for loose permissions. SetUp
// makes a fresh file for each test and TearDown removes it, so no state passes between tests.
// Within one test, a later write() replaces the earlier content.
class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/secret_file_testXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override { std::remove(path.c_str()); }

  void write(const std::string &text, mode_t mode = 0600) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the mode changes and the reader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
  }

  std::string path;
};

TEST_F(SecretFile, FirstLineWithoutItsLineEnd) {
  const struct {
    const char *text;
    const char *secret;
  } cases[] = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"with space \nsecond line\n", "with space "},
  };
  for (const auto &c : cases) {
    write(c.text);
    std::string secret, error;
    // Starts as true so the check below proves that the call cleared it for mode 0600.
    bool loose = true;
    ASSERT_EQ(read_secret_file(path, &secret, &error, &loose), 0) << error;
    EXPECT_EQ(secret, c.secret);
    EXPECT_FALSE(loose);
  }
}

TEST_F(SecretFile, ReadableByOthersIsReported) {
  write("pw\n", 0644);
  std::string secret, error;
  bool loose = false;
  ASSERT_EQ(read_secret_file(path, &secret, &error, &loose), 0) << error;
  EXPECT_TRUE(loose);
}

TEST_F(SecretFile, RefusalsNeverQuoteTheFile) {
  std::string secret, error;
  bool loose = false;
  write("\nhidden-second-line\n");
  EXPECT_EQ(read_secret_file(path, &secret, &error, &loose), -1);
  EXPECT_NE(error.find("no password"), std::string::npos) << error;
  EXPECT_EQ(error.find("hidden"), std::string::npos) << error;

  // No line end here, so the refusal comes from size alone.
  write(std::string(5000, 'h'));
  EXPECT_EQ(read_secret_file(path, &secret, &error, &loose), -1);
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;

  EXPECT_EQ(read_secret_file("/tmp", &secret, &error, &loose), -1);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  // TearDown removes the path again and ignores that failure.
  std::remove(path.c_str());
  EXPECT_EQ(read_secret_file(path, &secret, &error, &loose), -1);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace vel
