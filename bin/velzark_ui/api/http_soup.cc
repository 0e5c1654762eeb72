/*
 * http_soup: the web calls over libsoup 3. Each request carries its own
 * references (session, message, cancellable) so that it can finish safely
 * after the client is gone; the client's destructor cancels what is still in
 * flight, and a cancelled request calls nobody.
 * Thread: the UI thread, which runs the thread-default main context.
 */
#include "http_soup.h"

#include <libsoup/soup.h>

#include "ui_log.h"
#include "ui_timer.h"
#include "vtc_log.h"

namespace vel::ui {
namespace {

template <class T>
struct g_unref {
  void operator()(T *p) const { g_object_unref(p); }
};
template <class T>
using g_ptr = std::unique_ptr<T, g_unref<T>>;

struct request {
  g_ptr<SoupSession> session;
  g_ptr<SoupMessage> message;
  g_ptr<GCancellable> cancellable;
  std::string url;
  http_done done;
};

void request_finished(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<request> req(static_cast<request *>(data));
  GError *error = nullptr;
  GBytes *bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  http_reply reply;
  if (!bytes) {
    reply.error = error ? error->message : "no reply";
    vtc_log(ui_log(), 1, "VELEC_09301: %s failed: %s", req->url.c_str(), reply.error.c_str());
    g_clear_error(&error);
  } else {
    gsize size = 0;
    const char *data_ptr = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    const char *content_type = soup_message_headers_get_one(
        soup_message_get_response_headers(req->message.get()), "Content-Type");
    reply.ok = true;
    reply.status = static_cast<int>(soup_message_get_status(req->message.get()));
    reply.body = decode_body_text(std::string_view(data_ptr ? data_ptr : "", size),
                                  content_type ? content_type : "");
    g_bytes_unref(bytes);
  }
  req->done(std::move(reply));
}

}  // namespace

struct http_soup::impl {
  g_ptr<SoupSession> session;
  g_ptr<GCancellable> cancellable;

  void send(const char *method, const std::string &url, const std::string *form, http_done done) {
    SoupMessage *raw = soup_message_new(method, url.c_str());
    if (!raw) {
      vtc_log(ui_log(), 0, "VELEC_09300: Bad web address \"%s\"", url.c_str());
      http_reply reply;
      reply.error = "Bad address " + url;
      // The caller expects its completion later, never inside its own call.
      glib_run_soon(
          [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
      return;
    }
    g_ptr<SoupMessage> message(raw);
    // A connection of its own for every request.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NEW_CONNECTION);
    if (form) {
      GBytes *body = g_bytes_new(form->data(), form->size());
      soup_message_set_request_body_from_bytes(message.get(), "application/x-www-form-urlencoded",
                                               body);
      g_bytes_unref(body);
    }
    auto *req = new request{
        g_ptr<SoupSession>(SOUP_SESSION(g_object_ref(session.get()))), std::move(message),
        g_ptr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable.get()))), url, std::move(done)};
    soup_session_send_and_read_async(session.get(), req->message.get(), G_PRIORITY_DEFAULT,
                                     req->cancellable.get(), request_finished, req);
  }
};

http_soup::http_soup() : m_impl(std::make_unique<impl>()) {
  m_impl->session.reset(soup_session_new());
  m_impl->cancellable.reset(g_cancellable_new());
  // No Accept-Encoding of our own: requests carry no extra headers.
  soup_session_remove_feature_by_type(m_impl->session.get(), SOUP_TYPE_CONTENT_DECODER);
}

http_soup::~http_soup() { g_cancellable_cancel(m_impl->cancellable.get()); }

void http_soup::get(const std::string &url, http_done done) {
  m_impl->send("GET", url, nullptr, std::move(done));
}

void http_soup::post_form(const std::string &url, const form_fields &fields, http_done done) {
  std::string body = form_encode(fields);
  m_impl->send("POST", url, &body, std::move(done));
}

}  // namespace vel::ui
