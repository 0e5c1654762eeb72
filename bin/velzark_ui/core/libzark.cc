/*
 * libzark: binding of the UI control library's five entry points by name.
 * A missing library or symbol is logged; the object then does nothing.
 * Thread: the UI thread.
 */
#include "libzark.h"

#include <dlfcn.h>

#include "ui_log.h"
#include "vtc_log.h"

namespace vel::ui {
namespace {

template <class Fn>
bool bind(void *handle, const char *name, Fn &out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!out)
    vtc_log(ui_log(), 0, "VELEC_09311: %s lacks the entry point %s", libzark::k_library, name);
  return out != nullptr;
}

}  // namespace

void libzark::dl_closer::operator()(void *handle) const { dlclose(handle); }

libzark::libzark(const std::string &library) {
  m_handle.reset(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!m_handle) {
    const char *why = dlerror();
    vtc_log(ui_log(), 0, "VELEC_09310: Could not load %s: %s", library.c_str(),
            why ? why : "unknown error");
    return;
  }
  bool all = bind(m_handle.get(), "ODR_freopen_stdout_stderr", _native_ODR_freopen_stdout_stderr);
  all = bind(m_handle.get(), "ODR_libinit", _native_ODR_libinit) && all;
  all = bind(m_handle.get(), "UI_zark_client_start", _native_UI_zark_client_start) && all;
  all = bind(m_handle.get(), "UI_zark_client_stop", _native_IPC_zark_client_stop) && all;
  all = bind(m_handle.get(), "UI_zark_check", _native_UI_zark_check) && all;
  // Half a library is no library: every call would need its own check.
  if (!all) m_handle.reset();
}

libzark::~libzark() = default;

void libzark::ODR_libinit(const std::string &path) {
  if (m_handle) _native_ODR_libinit(path.c_str());
}

void libzark::ODR_freopen_stdout_stderr() {
  if (m_handle) _native_ODR_freopen_stdout_stderr(k_stdout_file, k_stderr_file);
}

int32_t libzark::UI_zark_check() { return m_handle ? _native_UI_zark_check() : -1; }

void libzark::UI_zark_client_start(const std::string &country_code) {
  if (m_handle) _native_UI_zark_client_start(country_code.c_str());
}

void libzark::UI_zark_client_stop() {
  if (m_handle) _native_IPC_zark_client_stop();
}

libzark_control::libzark_control(std::string library) : m_library(std::move(library)) {}

int32_t libzark_control::check() { return libzark(m_library).UI_zark_check(); }

void libzark_control::client_start(const std::string &country_code) {
  libzark(m_library).UI_zark_client_start(country_code);
}

void libzark_control::client_stop() { libzark(m_library).UI_zark_client_stop(); }

}  // namespace vel::ui
