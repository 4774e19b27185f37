"""A loopback SMTP peer for the mail tests (Debian's python3-aiosmtpd, run with /usr/bin/python3).

usage: smtp_peer.py <folder> [accept|refuse]
Writes the port it listens on to <folder>/port, then each delivered message as <folder>/<n>.eml and,
decoded, as <folder>/<n>.json: {"subject", "from", "to", "text", "html"}.
It offers AUTH LOGIN/PLAIN without TLS and accepts the user "till" with the password "mail-pass";
in "refuse" mode it refuses every recipient. Runs until stdin closes or it is killed.
"""
import email
import warnings
import email.policy
import json
import os
import socket
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, folder, refuse):
        self.folder = folder
        self.refuse = refuse
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return "550 5.7.1 Recipient refused by policy"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, "%d.eml" % self.count)
        raw = envelope.original_content or envelope.content
        with open(path + ".part", "wb") as out:
            out.write(raw)
        os.rename(path + ".part", path)
        message = email.message_from_bytes(raw, policy=email.policy.default)
        text = message.get_body(preferencelist=("plain",))
        html = message.get_body(preferencelist=("html",))
        decoded = {"subject": str(message["subject"]), "from": str(message["from"]), "to": str(message["to"]),
                   "text": text.get_content() if text else None, "html": html.get_content() if html else None}
        with open(path[:-4] + ".json.part", "w") as out:
            json.dump(decoded, out)
        os.rename(path[:-4] + ".json.part", path[:-4] + ".json")
        return "250 Message accepted"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"till" and auth_data.password == b"mail-pass"
    return AuthResult(success=ok)


def main():
    warnings.simplefilter("ignore")  # aiosmtpd warns about its own use of login_data
    folder = sys.argv[1]
    refuse = len(sys.argv) > 2 and sys.argv[2] == "refuse"
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    controller = Controller(Handler(folder, refuse), hostname="127.0.0.1", port=port,
                            authenticator=authenticate, auth_require_tls=False)
    controller.start()
    with open(os.path.join(folder, "port.part"), "w") as out:
        out.write(str(port))
    os.rename(os.path.join(folder, "port.part"), os.path.join(folder, "port"))
    try:
        while sys.stdin.read(1):
            pass
    except KeyboardInterrupt:
        pass
    controller.stop()


if __name__ == "__main__":
    main()
