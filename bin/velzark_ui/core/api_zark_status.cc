/*
 * api_zark_status: decoding of the daemon's status file and its asynchronous
 * reading through GIO.
 * Thread: the UI thread (parse_zark_status: any).
 */
#include "api_zark_status.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "ui_cancellable.h"

namespace vel::ui {
namespace {

// false when the member is there but not a boolean.
bool take(const nlohmann::json &doc, const char *key, std::optional<bool> &out) {
  auto it = doc.find(key);
  // Absent and null are treated alike: out stays empty and the reading remains valid. A 1 or a
  // "true" in quotes fails below.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Carries the completion through GIO's untyped data pointer; read allocates it and the callback
// frees it.
struct read_request {
  status_done done;
};

}  // namespace

std::optional<api_zark_status> parse_zark_status(std::string_view json) {
  // The false turns off exceptions, so broken text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  api_zark_status status;
  // One bad member rejects the whole reading: {"client_connected": true, "server_running": 1}
  // gives nothing, while {} gives a status with its members empty.
  if (!take(doc, "client_connected", status.client_connected) ||
      !take(doc, "client_encrypted", status.client_encrypted) ||
      !take(doc, "client_running", status.client_running) ||
      !take(doc, "server_running", status.server_running) ||
      !take(doc, "server_listening", status.server_listening))
    return std::nullopt;
  return status;
}

struct gio_status_reader::impl {
  ui_cancellable cancellable;
};

gio_status_reader::gio_status_reader(std::string path)
    : m_path(std::move(path)), m_impl(std::make_unique<impl>()) {}

// Defined here because unique_ptr needs the complete impl to destroy it.
gio_status_reader::~gio_status_reader() = default;

void gio_status_reader::read(status_done done) {
  GFile *file = g_file_new_for_path(m_path.c_str());
  g_file_load_contents_async(
      file, m_impl->cancellable.get(),
      [](GObject *source, GAsyncResult *result, gpointer data) {
        // Taking ownership first frees the request on the cancelled path too.
        std::unique_ptr<read_request> req(static_cast<read_request *>(data));
        char *contents = nullptr;
        gsize length = 0;
        GError *error = nullptr;
        bool loaded = g_file_load_contents_finish(G_FILE(source), result, &contents, &length,
                                                  nullptr, &error);
        // Must be worked out before g_clear_error, which frees the error and sets it to null.
        bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        std::optional<api_zark_status> status;
        // The view points into contents, so parsing has to finish before g_free; the status keeps
        // only booleans.
        if (loaded) status = parse_zark_status(std::string_view(contents, length));
        g_free(contents);
        // A cancelled reading belongs to a reader that is gone.
        if (!cancelled) req->done(status);
      },
      new read_request{std::move(done)});
  // The running operation holds its own reference to the file, so ours can go at once.
  g_object_unref(file);
}

}  // namespace vel::ui
