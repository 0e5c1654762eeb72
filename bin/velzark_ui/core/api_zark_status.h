/*
 * api_zark_status: what the screens read from the daemon's status file
 * "velzark_status.json", and the reader that fetches it asynchronously.
 * A missing file, text that is not JSON (a file caught half-written) or a
 * member of the wrong kind drops that reading silently: the next poll tries
 * again.
 */
#ifndef VELZARK_UI_API_ZARK_STATUS_H
#define VELZARK_UI_API_ZARK_STATUS_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vel::ui {

struct api_zark_status {
  std::optional<bool> client_connected;  // true: the client connection is up
  std::optional<bool> client_encrypted;  // true: and its tunnel is encrypted
  std::optional<bool> client_running;
  std::optional<bool> server_running;
  std::optional<bool> server_listening;  // true: back in server mode
};

// Nothing when the text is not a JSON object or a member is not a boolean.
std::optional<api_zark_status> parse_zark_status(std::string_view json);

using status_done = std::function<void(std::optional<api_zark_status>)>;

class status_source {
 public:
  virtual ~status_source() = default;
  // done runs once, later, on the UI thread (empty when the reading failed).
  virtual void read(status_done done) = 0;
};

// Reads the file through GIO on the thread-default main context. Readings
// still in flight when the reader goes are cancelled and not delivered.
class gio_status_reader : public status_source {
 public:
  static constexpr const char *k_file = "velzark_status.json";

  explicit gio_status_reader(std::string path = k_file);
  ~gio_status_reader() override;
  gio_status_reader(const gio_status_reader &) = delete;
  gio_status_reader &operator=(const gio_status_reader &) = delete;

  void read(status_done done) override;

 private:
  std::string m_path;
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace vel::ui

#endif
