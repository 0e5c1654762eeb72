/*
 * libzark: the run-time binding to the UI control library "libzark.so",
 * through which the screens reach the service and the daemon. The library is
 * opened by file name and five entry points are looked up by name; when the
 * library or a symbol is missing the object logs why once, valid() is false
 * and every call does nothing (UI_zark_check answers -1). Once loaded, the
 * library stays loaded for the life of the process, so that its start-up
 * (ODR_libinit) holds for every later binding object.
 * Thread: the UI thread; each call blocks it for the library's duration.
 */
#ifndef VELZARK_UI_LIBZARK_H
#define VELZARK_UI_LIBZARK_H

#include <cstdint>
#include <memory>
#include <string>

namespace vel::ui {

class libzark {
 public:
  static constexpr const char *k_library = "libzark.so";
  static constexpr const char *k_stdout_file = "velzark_ui_stdout.txt";
  static constexpr const char *k_stderr_file = "velzark_ui_stderr.txt";

  // library: file name or path handed to the loader (tests give their own).
  explicit libzark(const std::string &library = k_library);
  ~libzark();
  libzark(const libzark &) = delete;
  libzark &operator=(const libzark &) = delete;

  bool valid() const { return m_handle != nullptr; }

  // The empty path selects the library's default working directory.
  void ODR_libinit(const std::string &path);
  // Redirects standard output and error into k_stdout_file and k_stderr_file.
  void ODR_freopen_stdout_stderr();
  // 1 the daemon runs, 0 it does not, -1 the question failed.
  int32_t UI_zark_check();
  void UI_zark_client_start(const std::string &country_code);
  void UI_zark_client_stop();

 private:
  using str2_fn = void (*)(const char *, const char *);
  using str_fn = void (*)(const char *);
  using void_fn = void (*)();
  using check_fn = int32_t (*)();

  struct dl_closer {
    void operator()(void *handle) const;
  };
  std::unique_ptr<void, dl_closer> m_handle;
  str2_fn _native_ODR_freopen_stdout_stderr = nullptr;
  str_fn _native_ODR_libinit = nullptr;
  str_fn _native_UI_zark_client_start = nullptr;
  void_fn _native_IPC_zark_client_stop = nullptr;
  check_fn _native_UI_zark_check = nullptr;
};

// What the main screen needs of the daemon; a test puts a recorder here.
class daemon_control {
 public:
  virtual ~daemon_control() = default;
  virtual int32_t check() = 0;
  virtual void client_start(const std::string &country_code) = 0;
  virtual void client_stop() = 0;
};

// The real one: a fresh binding object for every request (the loader hands
// back the library already open).
class libzark_control : public daemon_control {
 public:
  explicit libzark_control(std::string library = libzark::k_library);
  int32_t check() override;
  void client_start(const std::string &country_code) override;
  void client_stop() override;

 private:
  std::string m_library;
};

}  // namespace vel::ui

#endif
