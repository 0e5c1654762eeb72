#!/usr/bin/python3
"""A stand-in for the account web site, the signalling server's country list
and the report server, for the desktop program's window tests and the
screenshots. Serves HTTPS on one address for all three host names.

  ui_web_fixture.py ADDRESS PORT CERT KEY READY_FILE

Sign-in: user "alice" with password "secret" (or, with autologin=ON, the
token "tok-alice") is taken; anything else is refused with status 401 and an
"error" text. Country list: us, KR, de, JP, XX. Problem report: taken as
topic 7 of forum 3 unless the reason is "refuse", which is refused with a
"msg". Every request is written to standard output, one line each.
Ends on SIGTERM, or after an hour at most.
"""
import http.server
import json
import signal
import ssl
import sys
import threading
import urllib.parse

USER = {
    "username": "alice", "token": "tok-alice", "pay_credits": 12.5,
    "pay_currency": "USD", "v4_user": 0,
}
COUNTRIES = ["us", "KR", "de", "JP", "XX"]
MAX_LIFETIME = 3600  # seconds


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        fields = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        return {k: v[0] for k, v in fields.items()}

    def do_GET(self):
        print("GET %s" % self.path, flush=True)
        if self.path == "/c/country_code":
            self.reply(200, {"country_codes": COUNTRIES})
        else:
            self.reply(404, {})

    def do_POST(self):
        fields = self.form()
        print("POST %s %s" % (self.path, sorted(fields)), flush=True)
        if self.path == "/api/signin":
            auto = fields.get("autologin") == "ON"
            password = "tok-alice" if auto else "secret"
            if fields.get("username") == "alice" and fields.get("password") == password:
                self.reply(200, {"status": 200, "created": 1, "user": USER})
            else:
                self.reply(200, {"status": 401, "error": "Wrong username or password."})
        elif self.path == "/report/velzark_log.php":
            if fields.get("reason") == "refuse":
                self.reply(200, {"status": 500, "msg": "Report refused."})
            else:
                self.reply(200, {"status": 200, "forum_id": 3, "topic_id": 7})
        else:
            self.reply(404, {})

    def log_message(self, *args):
        pass


def main():
    address, port, cert, key, ready = sys.argv[1:6]
    server = http.server.ThreadingHTTPServer((address, int(port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    limit = threading.Timer(MAX_LIFETIME, server.shutdown)
    limit.daemon = True
    limit.start()
    with open(ready, "w") as f:
        f.write("ready\n")
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
