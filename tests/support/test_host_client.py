"""Starts the test host (the window's back end without the window) on a library, and talks to it as
the window does: through its loopback command endpoint, with the token from its port line."""
import json
import os
import re
import subprocess
import sys
import time
import urllib.request


def host_env(library, scratch):
    """The host's environment: LIBRARY as its data directory, SCRATCH for everything else of the
    user's, and an update feed nobody answers."""
    return dict(os.environ, KESTROVA_APP_DATA_DIR=library, XDG_DATA_HOME=os.path.join(scratch, "xdg-data"),
                XDG_CONFIG_HOME=os.path.join(scratch, "xdg-config"), HOME=os.path.join(scratch, "home"),
                KESTROVA_UPDATE_FEED_URL="http://127.0.0.1:9/latest.json")


def launch(host, library, scratch):
    return subprocess.Popen([host], env=host_env(library, scratch), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


def wait_for_port(child, timeout=None):
    """Reads CHILD's output up to its port line; gives its port and token. Ends the program with a
    message when the host ends first or, given TIMEOUT seconds, does not start within them."""
    deadline = None if timeout is None else time.time() + timeout
    while deadline is None or time.time() < deadline:
        line = child.stdout.readline()
        if not line:
            sys.exit("the test host ended before it was ready")
        ready = re.match(r"^KESTROVA_TEST_HOST port=(\d+) token=(\w+)", line)
        if ready:
            return ready.group(1), ready.group(2)
    sys.exit("the test host did not start")


def client(port, token, timeout):
    """A function (command, arguments) -> the host's JSON answer."""
    def ipc(cmd, args):
        body = json.dumps({"cmd": cmd, "args": args}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/__ipc", data=body, method="POST", headers={
            "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read())
    return ipc
