"""The remote Ostrafen account service, as far as a device that holds an
account session uses it: the session check, the address lookup, the single
sign-on of a connected mailbox and the sign-out. Serves HTTPS on 127.0.0.1
with the walk's certificate (walk_session.sh names the service's host there).

  account_service.py <cert> <key> <port> <email> <token>

Prints "ready" once it listens; serves until its standard input ends.
"""

import http.server
import json
import os
import secrets
import ssl
import sys
import threading


def main():
    cert, key, port, email, token = sys.argv[1:6]
    account = {
        'email': email,
        'accountId': 'acct-walk',
        'fullName': 'Walk Person',
        'onboarding': {'demographics': {'gender': 'Woman', 'birthday': '1985-04-12'}},
    }
    sessions = {token: 'earlier-visit'}

    def session(bearer):
        return {'token': bearer, 'sessionId': sessions[bearer], 'expiresAt': None, 'account': account}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def bearer(self):
            auth = self.headers.get('Authorization', '')
            return auth[7:].strip() if auth.startswith('Bearer ') else ''

        def route(self, method):
            length = int(self.headers.get('Content-Length') or 0)
            raw = self.rfile.read(length) if length else b''
            body = json.loads(raw) if raw else {}
            path = self.path.split('?')[0]
            if path.startswith('/api/'):
                path = path[4:]
            if (method, path) == ('GET', '/app-auth/me'):
                if self.bearer() not in sessions:
                    return self.reply(401, {'detail': 'Not authenticated'})
                found = session(self.bearer())
                return self.reply(200, {k: found[k] for k in ('sessionId', 'expiresAt', 'account')})
            if (method, path) == ('POST', '/app-auth/lookup'):
                return self.reply(200, {'exists': str(body.get('email', '')).lower() == email})
            if (method, path) == ('POST', '/app-auth/login-sso'):
                fresh = 'acct-' + secrets.token_hex(16)
                sessions[fresh] = 'sess-' + secrets.token_hex(6)
                return self.reply(200, session(fresh))
            if (method, path) == ('POST', '/app-auth/logout'):
                sessions.pop(self.bearer(), None)
                return self.reply(200, {'success': True})
            return self.reply(404, {'detail': 'Not Found'})

        def do_GET(self):
            self.route('GET')

        def do_POST(self):
            self.route('POST')

    server = http.server.ThreadingHTTPServer(('127.0.0.1', int(port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('ready', flush=True)
    while os.read(0, 4096):
        pass
    server.shutdown()


if __name__ == '__main__':
    main()
