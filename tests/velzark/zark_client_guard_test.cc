/*
 * Tests of the client record (its text and what a reader refuses) and of
 * the guard's life with stand-ins for nft and the route commands: what a
 * session records, what a restart finds and removes, and what a stop
 * leaves.
 * Threads: the test thread only.
 */
#include "zark_client_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zark_test_support.h"

namespace vel {
namespace {

using test::read_file;
using test::scoped_workdir;
using test::write_file;

TEST(zark_client_record, text_round_trip) {
  zark_client_record r{"KR", false, {{"192.0.2.10", "198.51.100.1"}, {"203.0.113.20", ""}}};
  std::string text = zark_client_record_text(r);
  EXPECT_EQ(text,
            "{\n"
            "    \"country\": \"KR\",\n"
            "    \"routes\": [\n"
            "        {\n"
            "            \"address\": \"192.0.2.10\",\n"
            "            \"gateway\": \"198.51.100.1\"\n"
            "        },\n"
            "        {\n"
            "            \"address\": \"203.0.113.20\",\n"
            "            \"gateway\": \"\"\n"
            "        }\n"
            "    ]\n"
            "}\n");
  zark_client_record back;
  // An empty gateway is a value of its own and must survive the trip. Leaving the key out is
  // refused, as a row of the next test shows.
  EXPECT_EQ(zark_client_record_parse(text, &back), "");
  EXPECT_EQ(back, r);

  // A required encryption is written only when it was asked for.
  zark_client_record required{"US", true, {}};
  text = zark_client_record_text(required);
  EXPECT_EQ(text,
            "{\n"
            "    \"country\": \"US\",\n"
            "    \"encrypted\": true,\n"
            "    \"routes\": []\n"
            "}\n");
  // back still holds the KR record with its two routes, so the comparison below passes only if
  // parsing replaces the old contents instead of adding to them.
  EXPECT_EQ(zark_client_record_parse(text, &back), "");
  EXPECT_EQ(back, required);
}

TEST(zark_client_record, what_a_reader_refuses) {
  struct row {
    const char *body;
    const char *why;  // empty: accepted
  };
  // Only the country is mandatory: routes and encrypted may be absent, but when present with the
  // wrong type they refuse the whole record, so an encrypted of 1 is not taken for true. A gateway
  // such as "-n" would read as an option on a command line.
  const row rows[] = {
      {R"({"country":"US"})", ""},
      {R"({"country":"KR","routes":[]})", ""},
      {R"({"country":"KR","encrypted":false})", ""},
      {R"({"country":"KR","encrypted":"yes"})", "encrypted not a boolean"},
      {R"({"country":"KR","encrypted":1})", "encrypted not a boolean"},
      {"", "not JSON"},
      {"{\"country\":\"KR\"", "not JSON"},
      {R"(["KR"])", "not an object"},
      {R"({"routes":[]})", "no country"},
      {R"({"country":7})", "no country"},
      {R"({"country":""})", "bad country"},
      {R"({"country":"KR US"})", "bad country"},
      {R"({"country":"K\"R"})", "bad country"},
      {R"({"country":"ABCDEFGHI"})", "bad country"},
      {R"({"country":"KR","routes":{}})", "routes not a list"},
      {R"({"country":"KR","routes":["192.0.2.1"]})", "route not an object"},
      {R"({"country":"KR","routes":[{"address":"a.example","gateway":""}]})", "bad route address"},
      {R"({"country":"KR","routes":[{"gateway":""}]})", "bad route address"},
      {R"({"country":"KR","routes":[{"address":"192.0.2.1"}]})", "bad route gateway"},
      {R"({"country":"KR","routes":[{"address":"192.0.2.1","gateway":"-n"}]})",
       "bad route gateway"},
  };
  for (const row &r : rows) {
    // Names the row's JSON in a failure message, since the rows share one assertion.
    SCOPED_TRACE(r.body);
    zark_client_record out;
    EXPECT_EQ(zark_client_record_parse(r.body, &out), r.why);
  }
}

class zark_client_guard_life : public ::testing::Test {
 protected:
  // The actions capture the fixture, so successive guards in one test write to the same lists.
  // That lets a test see what a second guard does with routes the first one recorded.
  zark_client_guard::actions stand_ins() {
    zark_client_guard::actions act;
    act.apply = [this](struct vtc_handle *, const std::string &script) {
      scripts.push_back(script);
      // Read at each call, so a test can make nft fail after the guard has been built.
      return apply_rc;
    };
    act.route_del = [this](const zark_client_route &r) {
      removed.push_back(r.address + " gw " + r.gateway);
    };
    return act;
  }
  // Judges by the last script alone, as each one is expected to carry the whole table. After
  // scripts.clear() it answers false whatever was applied earlier.
  bool table_up() const {
    return !scripts.empty() && scripts.back().find("table inet velzark {") != std::string::npos;
  }
  scoped_workdir dir;
  std::vector<std::string> scripts;
  std::vector<std::string> removed;
  int apply_rc = 0;
};

TEST_F(zark_client_guard_life, session_then_crash_then_resume_then_stop) {
  {
    zark_client_guard guard(zark_client_guard::k_path, stand_ins());
    // Outside client mode nothing is widened or recorded.
    guard.allow_exit_node({"192.0.2.10"});
    // Both calls come before begin(), so they must leave neither a script nor a file.
    guard.route_added({"192.0.2.10", "198.51.100.1"});
    EXPECT_TRUE(scripts.empty());
    EXPECT_FALSE(std::filesystem::exists(zark_client_guard::k_path));

    guard.begin("KR", false, {"203.0.113.10"}, 443);
    ASSERT_TRUE(table_up());
    EXPECT_NE(scripts.back().find("203.0.113.10 } tcp dport 443"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(zark_client_guard::k_path, &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    guard.set_tun("tun3", "10.155.1.2");
    guard.allow_servers({"203.0.113.20"}, 3478, {"203.0.113.21", "bad"}, 3478);
    guard.allow_exit_node({"192.0.2.10"});
    guard.allow_exit_node({"192.0.2.10"});  // once in the set
    // The closing brace right after the address is what proves the second call added nothing: a
    // repeated element would break this match.
    EXPECT_NE(scripts.back().find("elements = { 192.0.2.10 }"), std::string::npos);
    EXPECT_NE(scripts.back().find("iifname \"tun3\" ip daddr 10.155.1.2"), std::string::npos);
    EXPECT_NE(scripts.back().find("{ 203.0.113.21 } tcp dport 3478"), std::string::npos);

    guard.route_added({"192.0.2.10", "198.51.100.1"});
    guard.route_added({"203.0.113.21", "198.51.100.1"});
    guard.route_added({"203.0.113.21", "198.51.100.1"});  // recorded once
    // One removal by address must undo both additions above, which works only if the duplicate was
    // not stored.
    guard.route_removed("203.0.113.21");
    zark_client_record on_disk;
    // Read while the guard is still alive: the record has to be current after each change, because
    // a killed process gets no chance to write it.
    ASSERT_EQ(zark_client_record_parse(read_file(zark_client_guard::k_path), &on_disk), "");
    EXPECT_EQ(on_disk, (zark_client_record{"KR", false, {{"192.0.2.10", "198.51.100.1"}}}));
    // The guard goes as with SIGKILL: table (the stand-in's last script)
    // and record stay.
  }
  EXPECT_TRUE(table_up());
  // Cleared so that the empty check after resume() can prove that it applied nothing.
  scripts.clear();
  zark_client_guard next(zark_client_guard::k_path, stand_ins());
  EXPECT_EQ(next.resume(), (zark_client_record{"KR", false, {}}));
  EXPECT_EQ(removed, std::vector<std::string>{"192.0.2.10 gw 198.51.100.1"});
  EXPECT_TRUE(scripts.empty()) << "the table stands untouched until client mode starts again";
  zark_client_record on_disk;
  ASSERT_EQ(zark_client_record_parse(read_file(zark_client_guard::k_path), &on_disk), "");
  // The file is rewritten without the routes too, so another crash at this point would not lead to
  // a second deletion.
  EXPECT_EQ(on_disk, (zark_client_record{"KR", false, {}}));
  EXPECT_TRUE(next.active());

  next.end();
  EXPECT_FALSE(next.active());
  EXPECT_EQ(scripts.back(), zark_firewall_remove_script());
  EXPECT_FALSE(std::filesystem::exists(zark_client_guard::k_path));
  // Nothing to resume any more.
  zark_client_guard third(zark_client_guard::k_path, stand_ins());
  // An empty country is how resume() says there was no record. The unchanged count of one below
  // shows that it deleted no route either.
  EXPECT_EQ(third.resume().country, "");
  EXPECT_EQ(removed.size(), 1u);
}

// A user who required encryption still requires it after a crash.
TEST_F(zark_client_guard_life, resumed_client_mode_keeps_required_encryption) {
  {
    zark_client_guard guard(zark_client_guard::k_path, stand_ins());
    guard.begin("DE", true, {"203.0.113.10"}, 443);
  }
  zark_client_guard next(zark_client_guard::k_path, stand_ins());
  EXPECT_EQ(next.resume(), (zark_client_record{"DE", true, {}}));
  zark_client_record on_disk;
  ASSERT_EQ(zark_client_record_parse(read_file(zark_client_guard::k_path), &on_disk), "");
  // Checked on disk as well as in the result: a flag lost from the file would show only at the
  // restart after this one.
  EXPECT_TRUE(on_disk.encrypted);
}

TEST_F(zark_client_guard_life, unreadable_record_is_moved_aside_and_not_resumed) {
  // The JSON itself is valid, but its one route has a bad address. That refuses the record as a
  // whole, country included, instead of dropping just the route.
  write_file(zark_client_guard::k_path,
             "{\"country\": \"KR\", \"routes\": [{\"address\": \"x\"}]}");
  zark_client_guard guard(zark_client_guard::k_path, stand_ins());
  testing::internal::CaptureStdout();
  EXPECT_EQ(guard.resume().country, "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VELEC_00457"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(zark_client_guard::k_path));
  EXPECT_TRUE(std::filesystem::exists(std::string(zark_client_guard::k_path) + ".bad"));
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(guard.active());
}

TEST_F(zark_client_guard_life, bad_device_name_keeps_the_table_as_it_stands) {
  zark_client_guard guard(zark_client_guard::k_path, stand_ins());
  guard.begin("KR", false, {"203.0.113.10"}, 443);
  // Counted after begin(), so any script caused by the bad name would raise the number.
  size_t applied = scripts.size();
  testing::internal::CaptureStdout();
  // The name goes between quotes in the script, as in iifname "tun3". A quote inside it would end
  // the string early and turn the rest into rule text.
  guard.set_tun("tun0\" accept", "10.155.1.2");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(scripts.size(), applied);
  EXPECT_NE(out.find("VELEC_00463"), std::string::npos) << out;
  // The bad name is not kept: later changes still apply. A failing nft is
  // logged; the record stays (the user still wants it).
  apply_rc = -1;
  testing::internal::CaptureStdout();
  // The failure code expected below is logged only if a script was really applied, so it also
  // proves that the refused name no longer blocks changes.
  guard.allow_exit_node({"192.0.2.10"});
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VELEC_00464"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(zark_client_guard::k_path));
}

}  // namespace
}  // namespace vel
