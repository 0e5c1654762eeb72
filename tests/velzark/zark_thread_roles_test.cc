/*
 * Tests of the thread roles: that the threads which play a role at run time
 * are the ones the annotations name (the ICE library's thread, lwIP's own
 * thread, the back-end), and that a debug build stops a thread claiming a
 * role it does not play. A release build (NDEBUG) checks nothing at run
 * time, so there only the role passing is seen.
 * Threads: the test thread; short-lived threads of its own; the ICE
 * library's thread and the stack's threads through their own entry points.
 */
#include "zark_thread_roles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "zark_ice.h"
#include "zark_lwip.h"
#include "zark_lwip_proxy.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own that plays no role yet.
template <typename F>
void on_fresh_thread(F fn) {
  std::thread t(fn);
  t.join();
}

TEST(zark_thread_roles, the_library_threads_play_their_roles) {
  // Each line runs on the thread the role names and asserts it there; a
  // debug build would stop the process if the thread did not play it.
  std::atomic<bool> ice_ran{false};
  zark_ice_run_on_library_thread([&] {
    g_role_ice.assert_held();
    ice_ran = true;
  });
  EXPECT_TRUE(ice_ran);

  zark_lwip lwip(nullptr, nullptr);
  std::atomic<bool> stack_ran{false};
  EXPECT_TRUE(lwip.run_on_stack_thread_and_wait([&] {
    g_role_stack.assert_held();
    stack_ran = true;
  }));
  EXPECT_TRUE(stack_ran);
}

TEST(zark_thread_roles, a_thread_plays_what_it_became_and_stands_in_for_a_scope) {
  on_fresh_thread([] {
    g_role_backend.become();
    g_role_backend.assert_held();
    {
      zark_thread_role::stand_in ice(g_role_ice);
      g_role_ice.assert_held();
    }
    g_role_backend.assert_held();  // the stand-in gave back only what it lent
  });
}

#ifndef NDEBUG
TEST(zark_thread_roles_death, a_thread_that_does_not_play_the_role_stops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char *name;
    void (*claim)();
  } cases[] = {
      {"never became", [] { g_role_tun_reader.assert_held(); }},
      {"another role",
       [] {
         g_role_backend.become();
         g_role_stack.assert_held();
       }},
      {"after the stand-in",
       [] {
         { zark_thread_role::stand_in ice(g_role_ice); }
         g_role_ice.assert_held();
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          dup2(2, 1);  // the assertion's message goes to standard output
          on_fresh_thread(c.claim);
        },
        "thread plays the role");
  }
}
#endif

}  // namespace
}  // namespace vel
