"""Starts zrm20eip for a benchmark: in the foreground, on the namespace's loopback, with a
device root of its own under /tmp, and waits until it takes connections."""

import os
import shutil
import socket
import subprocess
import tempfile
import time


def start(binary, prefix="zrm20eip-bench-"):
    """The daemon's process and its device root; the caller stops one and removes the other."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(root, "var/run"))
    env = dict(os.environ, DEVICE_ROOT=root, VUVIVI_FOREGROUND="1")
    proc = subprocess.Popen([binary, "lo"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", 44818), timeout=1).close()
            return proc, root
        except OSError:
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    shutil.rmtree(root, ignore_errors=True)
    raise SystemExit("%s does not listen" % binary)
