/*
 * In-memory twins of the desktop core's boundaries: a clock moved by hand, a
 * status file answered by hand, a recording daemon, a scripted HTTP client,
 * a temporary folder, and a bounded GLib main-loop pump.
 */
#ifndef VELZARK_UI_TEST_FAKES_H
#define VELZARK_UI_TEST_FAKES_H

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_zark_status.h"
#include "http_client.h"
#include "libzark.h"
#include "ui_timer.h"

namespace vel::ui::test {

using namespace std::chrono_literals;

// These fakes let a test decide when things happen. Callbacks handed to the clock, the status
// source or the HTTP client are kept and run only inside advance(), answer_all(), reply() or
// fail(), on the caller's thread and without real waiting. The daemon just records its calls. For
// code that does go through the GLib main loop, pump_until runs the real loop against real time,
// and temp_dir gives a test a folder that is removed with it.
class fake_clock : public ui_clock {
 public:
  std::unique_ptr<ui_timer> every(std::chrono::milliseconds period,
                                  std::function<void()> fn) override {
    return add(period, std::move(fn), true);
  }
  std::unique_ptr<ui_timer> after(std::chrono::milliseconds delay,
                                  std::function<void()> fn) override {
    return add(delay, std::move(fn), false);
  }

  // Fires every timer that falls due within span, in time order.
  void advance(std::chrono::milliseconds span) {
    auto end = m_now + span;
    // Limits one call to 100000 firings. A repeating timer with a period of zero stays due at the
    // same moment and would otherwise keep the loop going forever.
    for (int guard = 0; guard < 100000; ++guard) {
      std::shared_ptr<entry> next;
      // The list is searched again after each firing because a callback may add or cancel timers.
      // The earliest due entry wins, and on a tie the one added first. With every(100ms) and
      // after(150ms), advance(300ms) fires at 100, 150, 200 and 300.
      for (auto &e : m_entries)
        if (!e->cancelled && e->due <= end && (!next || e->due < next->due)) next = e;
      if (!next) break;
      // Time moves to the due moment before the callback runs, so a timer started inside it counts
      // from there and can still fire within the same span.
      m_now = next->due;
      if (next->repeat)
        next->due += next->period;
      else
        next->cancelled = true;
      auto fn = next->fn;  // the callback may cancel its own timer
      fn();
    }
    // Time ends at the full span even if the last timer was due earlier or none fired.
    m_now = end;
    std::erase_if(m_entries, [](const auto &e) { return e->cancelled; });
  }

  // Cancelled entries stay in the list until the next advance() ends, so they have to be skipped
  // here.
  size_t active() const {
    return std::count_if(m_entries.begin(), m_entries.end(),
                         [](const auto &e) { return !e->cancelled; });
  }

 private:
  struct entry {
    std::chrono::milliseconds due{}, period{};
    bool repeat = false;
    bool cancelled = false;
    std::function<void()> fn;
  };
  // Dropping the handle is how a timer is cancelled. The entry is shared with the clock, so it is
  // only marked here and the clock removes it later.
  struct handle : ui_timer {
    std::shared_ptr<entry> e;
    ~handle() override { e->cancelled = true; }
  };
  std::unique_ptr<ui_timer> add(std::chrono::milliseconds delay, std::function<void()> fn,
                                bool repeat) {
    // The delay doubles as the period: a repeating timer first fires one full period from now.
    auto e = std::make_shared<entry>(entry{m_now + delay, delay, repeat, false, std::move(fn)});
    m_entries.push_back(e);
    auto h = std::make_unique<handle>();
    h->e = e;
    return h;
  }

  std::chrono::milliseconds m_now{0};
  std::vector<std::shared_ptr<entry>> m_entries;
};

// Readings wait until the test answers them.
class fake_status : public status_source {
 public:
  void read(status_done done) override { m_pending.push_back(std::move(done)); }
  size_t pending() const { return m_pending.size(); }
  size_t reads() const { return m_reads_answered + m_pending.size(); }
  void answer_all(const std::optional<api_zark_status> &status) {
    // The waiting callbacks are moved out first, so a reading requested from inside one of them
    // waits for the next answer_all() instead of being answered in this round.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto &done : pending) {
      ++m_reads_answered;
      done(status);
    }
  }

 private:
  std::deque<status_done> m_pending;
  size_t m_reads_answered = 0;
};

class fake_daemon : public daemon_control {
 public:
  // Set by the test beforehand; check() returns it each time it is called.
  int32_t check_result = 0;
  std::vector<std::string> calls;
  int32_t check() override {
    calls.push_back("check");
    return check_result;
  }
  void client_start(const std::string &code) override { calls.push_back("start " + code); }
  void client_stop() override { calls.push_back("stop"); }
};

// Requests are recorded and answered by the test.
class fake_http : public http_client {
 public:
  struct request {
    std::string method, url;
    form_fields fields;
    // Emptied once answered, which is how finish() tells open requests from old ones while the
    // record itself stays for the test to inspect.
    http_done done;
  };
  std::vector<request> requests;

  void get(const std::string &url, http_done done) override {
    requests.push_back({"GET", url, {}, std::move(done)});
  }
  void post_form(const std::string &url, const form_fields &fields, http_done done) override {
    requests.push_back({"POST", url, fields, std::move(done)});
  }
  // Answers the oldest unanswered request.
  void reply(int status, const std::string &body) { finish({true, "", status, body}); }
  void fail(const std::string &error) { finish({false, error, 0, ""}); }

 private:
  // With no open request the reply is simply dropped. The callback is taken out before it is
  // called, since it may send another request; that can move the vector's storage and leave r
  // dangling, so r is not touched afterwards.
  void finish(http_reply reply) {
    for (auto &r : requests) {
      if (!r.done) continue;
      auto done = std::move(r.done);
      r.done = nullptr;
      done(std::move(reply));
      return;
    }
  }
};

class temp_dir {
 public:
  temp_dir() {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change. If it fails
    // the path stays empty and the destructor removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "velzark_ui.XXXXXX").string();
    m_path = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~temp_dir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return m_path; }
  std::string file(const std::string &name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Runs the default main context until done() or the limit passes.
inline bool pump_until(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The limit is checked between iterations only, so a slow callback can overrun it. A condition
    // that already holds returns true without running the loop at all.
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block. When nothing was ready, a pause of 1 ms keeps the wait from
    // using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(1000);
  }
  return true;
}

}  // namespace vel::ui::test

#endif
