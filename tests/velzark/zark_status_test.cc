/*
 * Tests of the status file: its exact bytes, the writer's merging and retry,
 * and that a reader never sees a half-written file.
 * Threads: the test thread sets values and reads the file; zark_status's
 * writer thread writes it; one extra reader thread in the replacement test.
 */
#include "zark_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::scoped_workdir;
using test::wait_until;

constexpr const char *k_initial =
    "{\n"
    "    \"client_connected\": false,\n"
    "    \"client_encrypted\": false,\n"
    "    \"client_error\": 0,\n"
    "    \"client_local_ip\": \"\",\n"
    "    \"client_peer_ip\": \"\",\n"
    "    \"client_reconnecting\": false,\n"
    "    \"client_running\": false,\n"
    "    \"server_listening\": false,\n"
    "    \"server_running\": false\n"
    "}\n";

TEST(zark_status_json, initial_state_is_the_eleven_lines) {
  EXPECT_EQ(zark_status_json(zark_status_values{}), k_initial);
}

TEST(zark_status_json, values_in_key_order) {
  zark_status_values v;
  v.client_running = true;
  v.client_connected = true;
  v.client_encrypted = true;
  v.client_local_ip = "10.155.3.77";
  v.client_peer_ip = "10.155.0.1";
  v.server_running = false;
  v.server_listening = true;
  EXPECT_EQ(zark_status_json(v),
            "{\n"
            "    \"client_connected\": true,\n"
            "    \"client_encrypted\": true,\n"
            "    \"client_error\": 0,\n"
            "    \"client_local_ip\": \"10.155.3.77\",\n"
            "    \"client_peer_ip\": \"10.155.0.1\",\n"
            "    \"client_reconnecting\": false,\n"
            "    \"client_running\": true,\n"
            "    \"server_listening\": true,\n"
            "    \"server_running\": false\n"
            "}\n");
}

TEST(zark_status_json, odd_bytes_in_a_text_never_break_the_file) {
  zark_status_values v;
  v.client_local_ip = std::string("a\"b\\c\n\xff", 7);
  std::string text = zark_status_json(v);
  nlohmann::json j = nlohmann::json::parse(text);  // still valid JSON
  EXPECT_EQ(j.size(), 9u);
}

class zark_status_writer : public ::testing::Test {
 protected:
  bool file_is(const std::string &want) {
    return wait_until([&] { return read_file(m_dir.path() / zark_status::k_file) == want; }, 5s);
  }
  scoped_workdir m_dir;
};

TEST_F(zark_status_writer, writes_initial_state_at_start_without_leftovers) {
  zark_status status(zark_status::k_file, 20ms);
  ASSERT_TRUE(file_is(k_initial));
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(std::filesystem::exists(std::string(zark_status::k_file) + ".tmp"));
}

// Readable by the desktop program, writable by the daemon alone, whatever
// the umask the daemon was started with.
TEST_F(zark_status_writer, file_mode_is_0644_whatever_the_umask) {
  mode_t old_umask = umask(0);
  {
    zark_status status(zark_status::k_file, 20ms);
    ASSERT_TRUE(file_is(k_initial));
  }
  umask(old_umask);
  struct stat st;
  ASSERT_EQ(stat(zark_status::k_file, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The last state reaches the file at once when the daemon shuts down.
TEST_F(zark_status_writer, flush_writes_a_change_at_once) {
  zark_status status(zark_status::k_file, 1h);
  ASSERT_TRUE(file_is(k_initial));
  status.set_server_running(true);
  status.flush();
  zark_status_values want;
  want.server_running = true;
  EXPECT_EQ(read_file(m_dir.path() / zark_status::k_file), zark_status_json(want));
}

TEST_F(zark_status_writer, changes_reach_the_file) {
  zark_status status(zark_status::k_file, 20ms);
  ASSERT_TRUE(file_is(k_initial));
  status.set_server_listening(true);
  status.set_client_ip("10.155.9.9", "10.155.0.1");
  status.set_client_running(true);
  status.set_client_connected(true);
  status.set_server_running(false);
  zark_status_values want;
  want.server_listening = true;
  want.client_local_ip = "10.155.9.9";
  want.client_peer_ip = "10.155.0.1";
  want.client_running = true;
  want.client_connected = true;
  EXPECT_TRUE(file_is(zark_status_json(want)));

  // Leaving client mode clears both client flags; the addresses stay.
  status.set_client_running(false);
  want.client_running = false;
  want.client_connected = false;
  EXPECT_TRUE(file_is(zark_status_json(want)));
}

// A change of client_connected is written at once; others wait for the
// period (an hour here) and then go with it.
TEST_F(zark_status_writer, connected_changes_written_without_waiting) {
  zark_status status(zark_status::k_file, 1h);
  ASSERT_TRUE(file_is(k_initial));
  status.set_server_listening(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(m_dir.path() / zark_status::k_file), k_initial) << "not merged";
  zark_status_values want;
  want.server_listening = true;
  want.client_running = false;
  want.client_connected = true;
  status.set_client_connected(true);
  EXPECT_TRUE(file_is(zark_status_json(want)));
  // Setting it again changes nothing; clearing it is written at once too,
  // also when it is cleared by the end of client mode.
  status.set_client_connected(true);
  status.set_client_running(false);
  want.client_connected = false;
  EXPECT_TRUE(file_is(zark_status_json(want)));
}

TEST_F(zark_status_writer, client_running_resets_connected) {
  zark_status status(zark_status::k_file, 1h);
  status.set_client_running(true);
  status.set_client_connected(true);
  EXPECT_TRUE(status.values().client_connected);
  status.set_client_running(true);
  EXPECT_TRUE(status.values().client_running);
  EXPECT_FALSE(status.values().client_connected);
}

// Each setter leaves the client's members in a state a reader can trust:
// never connected and reconnecting at once, no failure of an earlier client.
TEST_F(zark_status_writer, client_members_stay_consistent) {
  struct step {
    const char *name;
    std::function<void(zark_status &)> set;
    bool running, connected, reconnecting;
    int error;
  };
  const step steps[] = {
      {"client mode on", [](zark_status &s) { s.set_client_running(true); }, true, false, false, 0},
      {"connected", [](zark_status &s) { s.set_client_connected(true); }, true, true, false, 0},
      {"connection lost", [](zark_status &s) { s.set_client_reconnecting(true); }, true, false,
       true, 0},
      {"tunnel back", [](zark_status &s) { s.set_client_connected(true); }, true, true, false, 0},
      {"lost again", [](zark_status &s) { s.set_client_reconnecting(true); }, true, false, true, 0},
      {"search given up", [](zark_status &s) { s.set_client_reconnecting(false); }, true, false,
       false, 0},
      {"failure", [](zark_status &s) { s.set_client_error(k_client_error_ice_failed); }, true,
       false, false, k_client_error_ice_failed},
      {"client mode off", [](zark_status &s) { s.set_client_running(false); }, false, false, false,
       0},
      {"failure, then a new client",
       [](zark_status &s) {
         s.set_client_error(k_client_error_timed_out);
         s.set_client_running(true);
       },
       true, false, false, 0},
      {"reconnecting, then client mode off",
       [](zark_status &s) {
         s.set_client_reconnecting(true);
         s.set_client_running(false);
       },
       false, false, false, 0},
  };
  zark_status status(zark_status::k_file, 1h);
  for (const step &st : steps) {
    SCOPED_TRACE(st.name);
    st.set(status);
    zark_status_values v = status.values();
    EXPECT_EQ(v.client_running, st.running);
    EXPECT_EQ(v.client_connected, st.connected);
    EXPECT_EQ(v.client_reconnecting, st.reconnecting);
    EXPECT_EQ(v.client_error, st.error);
  }
}

// Readers wait for these: with an hour's period, only an urgent change can
// reach the file.
TEST_F(zark_status_writer, reconnecting_and_error_written_without_waiting) {
  zark_status status(zark_status::k_file, 1h);
  ASSERT_TRUE(file_is(k_initial));
  zark_status_values want;
  status.set_client_reconnecting(true);
  want.client_reconnecting = true;
  EXPECT_TRUE(file_is(zark_status_json(want)));
  status.set_client_error(k_client_error_no_tun);
  want.client_error = k_client_error_no_tun;
  EXPECT_TRUE(file_is(zark_status_json(want)));
}

// Whether the tunnel is encrypted belongs to the connection: it is set with
// it and goes with it, however the connection ends.
TEST_F(zark_status_writer, encrypted_only_while_connected) {
  zark_status status(zark_status::k_file, 1h);
  struct step {
    const char *name;
    std::function<void()> act;
    bool connected;
    bool encrypted;
  };
  const std::vector<step> steps = {
      {"connected encrypted", [&] { status.set_client_connected(true, true); }, true, true},
      {"client mode ends", [&] { status.set_client_running(false); }, false, false},
      {"connected plain", [&] { status.set_client_connected(true, false); }, true, false},
      {"reconnected encrypted", [&] { status.set_client_connected(true, true); }, true, true},
      {"disconnected", [&] { status.set_client_connected(false, true); }, false, false},
  };
  for (const step &s : steps) {
    s.act();
    zark_status_values v = status.values();
    EXPECT_EQ(v.client_connected, s.connected) << s.name;
    EXPECT_EQ(v.client_encrypted, s.encrypted) << s.name;
    // Each change is written at once, as a change of the connection is.
    zark_status_values want;
    want.client_connected = s.connected;
    want.client_encrypted = s.encrypted;
    EXPECT_TRUE(file_is(zark_status_json(want))) << s.name;
  }
}

TEST_F(zark_status_writer, removed_file_comes_back_only_with_a_change) {
  zark_status status(zark_status::k_file, 20ms);
  ASSERT_TRUE(file_is(k_initial));
  std::filesystem::remove(zark_status::k_file);
  std::this_thread::sleep_for(100ms);  // five periods without a change
  EXPECT_FALSE(std::filesystem::exists(zark_status::k_file));
  status.set_server_running(true);
  zark_status_values want;
  want.server_running = true;
  EXPECT_TRUE(file_is(zark_status_json(want)));
}

TEST_F(zark_status_writer, failed_write_is_retried_without_a_new_change) {
  testing::internal::CaptureStdout();
  {
    // The directory does not exist yet, so the first writes fail.
    zark_status status("later/velzark_status.json", 20ms);
    std::this_thread::sleep_for(100ms);
    std::filesystem::create_directory("later");
    EXPECT_TRUE(wait_until([] { return read_file("later/velzark_status.json") == k_initial; }, 5s));
  }
  std::string out = testing::internal::GetCapturedStdout();
  // Logged once for the whole run of failures, and the recovery once.
  const std::string failure =
      "[ERROR] VELEC_00300: Could not update later/velzark_status.json (open): 2 ";
  size_t first = out.find(failure);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Could not update", first + failure.size()), std::string::npos) << out;
  EXPECT_NE(out.find("later/velzark_status.json is updated again."), std::string::npos) << out;
}

TEST_F(zark_status_writer, reader_never_sees_a_partial_file) {
  zark_status status(zark_status::k_file, 1ms);
  ASSERT_TRUE(file_is(k_initial));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = read_file(m_dir.path() / zark_status::k_file);
      nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_discarded() || j.size() != 9 || text.back() != '\n') bad++;
      reads++;
    }
  });
  // Long addresses make each write big enough to be caught half-done.
  std::string pad(3000, 'x');
  for (int i = 0; i < 300; i++) {
    status.set_client_ip(pad + std::to_string(i), std::to_string(i));
    status.set_server_running(i % 2 == 0);
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vel
