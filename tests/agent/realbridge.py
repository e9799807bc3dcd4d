"""Debian's real VPN bridge and server in network namespaces, for process tests of the tunnels.

Runs as root inside the namespaces that the test's command creates
(`unshare --net --mount --uts`, see tests/CMakeLists.txt). The current network namespace is the
device: loopback, the tunnel interface (a veth whose peer sits in the namespace "lan" with the
LAN host's address) and a link to the namespace "server", where `vpnserver` runs with a hub, a
user and a local bridge of that hub to a veth whose peer holds an address in the LAN's subnet.
A ping from that address reaches the LAN host only through a cascade of the device's bridge.

The bridge's and the server's state directories are scratch directories mounted over the
packages' own, in a private mount tree, so the host's configuration is never touched.

    bridge = RealBridge(admin_port=443)
    bridge.start()                  # raises unittest.SkipTest where this cannot run
    ...
    bridge.close()                  # also after a failure: processes, namespaces, mounts, scratch
"""

import ctypes
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

VPNBRIDGE = "/usr/bin/vpnbridge"
VPNSERVER = "/usr/bin/vpnserver"
VPNCMD = "/usr/bin/vpncmd"
STATE_DIRS = ("/var/lib/softether", "/var/log/softether")
RUNTIME_DIR = "/run/softether"
DEFAULT_LISTENERS = (443, 992, 1194, 5555)

# The topology's addresses (documentation ranges, inside our own namespaces only).
LAN_HOST = "192.0.2.10"
PROBE = "192.0.2.20"
DEVICE_WAN = "198.51.100.1"
SERVER = "198.51.100.2"
SERVER_PORT = 443
SERVER_ADMIN_PORT = 5555
HUB = "tunnelhub"
USER = "device"
PASSWORD = "cascade-secret"

COMMAND_TIMEOUT = 60  # bounds every vpncmd run: a prompt in the tool can spin for ever


def sh(*args, check=True, timeout=30, **kw):
    return subprocess.run(args, check=check, timeout=timeout, capture_output=True, text=True,
                          **kw)


def normalise(text):
    """The form the agent searches: lines joined with spaces, lower case."""
    return " ".join(text.split("\n")).lower()


def ns_inode(path):
    return os.stat(path).st_ino


def processes(name, netns_inode):
    """Pids of the processes called name in the network namespace given by its inode."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() != name:
                    continue
            if ns_inode("/proc/%s/ns/net" % entry) == netns_inode:
                found.append(int(entry))
        except OSError:
            continue
    return found


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class RealBridge:
    def __init__(self, admin_port=443, interface="eth0"):
        self.admin_port = admin_port
        self.interface = interface
        self.scratch = None
        self._mounts = []
        self._made_dirs = []
        self._netns = []
        self._server_ns = None
        self._reaping = threading.Event()
        self._reaper = None

    # Set-up.

    def start(self):
        self._check()
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def _check(self):
        def skip(why):
            raise unittest.SkipTest("real bridge not available: " + why)

        if os.geteuid() != 0:
            skip("needs root")
        missing = [p for p in (VPNBRIDGE, VPNSERVER, VPNCMD) if not os.access(p, os.X_OK)]
        if missing:
            skip("%s missing (Debian's softether-vpnbridge, softether-vpnserver and "
                 "softether-vpncmd; scripts/deps.sh installs them)" % ", ".join(missing))
        for kind in ("net", "mnt"):
            # The command that started us stays in the namespaces it was started in.
            if ns_inode("/proc/self/ns/" + kind) == ns_inode("/proc/%d/ns/%s" % (os.getppid(), kind)):
                skip("not inside namespaces of its own: run through CTest "
                     "(unshare --net --mount --uts)")
        for tool in ("ip", "ping", "timeout", "unshare"):
            if shutil.which(tool) is None:
                skip(tool + " is not installed")

    def _build(self):
        # Daemons that detach are re-parented to us, so their zombies are ours to reap.
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        self._reaper = threading.Thread(target=self._reap_loop, daemon=True)
        self._reaper.start()

        self.scratch = tempfile.mkdtemp(prefix="realbridge-")
        sh("mount", "--make-rprivate", "/")
        # A private /run: runtime files, named namespaces and locks stay in this mount tree.
        self._mount("-t", "tmpfs", "tmpfs", "/run")
        os.makedirs(RUNTIME_DIR)
        for d in STATE_DIRS:
            if not os.path.isdir(d):
                os.makedirs(d)
                self._made_dirs.append(d)
            self._mount("--bind", self._scratch("bridge", os.path.basename(d)), d)
        for d in ("lib", "log", "run"):
            self._scratch("server", d)
        sh("ip", "link", "set", "lo", "up")

        if self.admin_port not in DEFAULT_LISTENERS:
            self._add_admin_listener()
        self._topology()
        self._start_server()

    def _scratch(self, *parts):
        path = os.path.join(self.scratch, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def _mount(self, *args):
        sh("mount", *args)
        self._mounts.append(args[-1])

    def _add_admin_listener(self):
        """A fresh bridge listens for administration on 443 only until told otherwise; give the
        saved configuration a listener on the test's port, as a device that uses it ships."""
        sh("timeout", "20", VPNBRIDGE, "start")
        self._wait_port(443)
        rc, out = self.vpncmd(["listenercreate %d" % self.admin_port,
                               "listenerenable %d" % self.admin_port], port=443)
        if rc != 0:
            raise RuntimeError("cannot add the admin listener:\n" + out)
        self.stop_bridge()

    def _topology(self):
        try:
            sh("ip", "link", "add", self.interface, "type", "veth", "peer", "name", "lanside")
        except subprocess.CalledProcessError as e:
            raise unittest.SkipTest("real bridge not available: no veth interfaces (%s)"
                                    % e.stderr.strip())
        for ns in ("lan", "server"):
            sh("ip", "netns", "add", ns)
            self._netns.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        self._server_ns = ns_inode("/run/netns/server")

        sh("ip", "link", "set", "lanside", "netns", "lan")
        sh("ip", "-n", "lan", "link", "set", "lanside", "name", "eth0")
        sh("ip", "-n", "lan", "addr", "add", LAN_HOST + "/24", "dev", "eth0")
        sh("ip", "-n", "lan", "link", "set", "eth0", "up")
        sh("ip", "link", "set", self.interface, "up")

        sh("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0", "netns", "server")
        sh("ip", "addr", "add", DEVICE_WAN + "/24", "dev", "wan0")
        sh("ip", "link", "set", "wan0", "up")
        sh("ip", "-n", "server", "addr", "add", SERVER + "/24", "dev", "wan0")
        sh("ip", "-n", "server", "link", "set", "wan0", "up")

        # The hub's side of the proof: hub0 is bridged into the hub, probe0 holds a LAN address.
        sh("ip", "-n", "server", "link", "add", "hub0", "type", "veth", "peer", "name", "probe0")
        sh("ip", "-n", "server", "addr", "add", PROBE + "/24", "dev", "probe0")
        sh("ip", "-n", "server", "link", "set", "hub0", "up")
        sh("ip", "-n", "server", "link", "set", "probe0", "up")

    def _server(self, command, timeout=20):
        """Runs vpnserver in the server namespace with its own scratch state directories."""
        binds = " && ".join("mount --bind %s %s" % (self._scratch("server", src), dst)
                            for src, dst in (("lib", STATE_DIRS[0]), ("log", STATE_DIRS[1]),
                                             ("run", RUNTIME_DIR)))
        return sh("ip", "netns", "exec", "server", "unshare", "--mount", "--propagation",
                  "private", "/bin/sh", "-c", binds + " && exec timeout %d %s %s"
                  % (timeout, VPNSERVER, command), check=False, timeout=timeout + 10)

    def _start_server(self):
        p = self._server("start")
        if "has been started" not in p.stdout:
            raise RuntimeError("vpnserver did not start: " + p.stdout + p.stderr)
        commands = ["HubCreate %s /PASSWORD:%s" % (HUB, PASSWORD),
                    "Hub " + HUB,
                    "UserCreate %s /GROUP:none /REALNAME:none /NOTE:none" % USER,
                    "UserPasswordSet %s /PASSWORD:%s" % (USER, PASSWORD),
                    "BridgeCreate %s /DEVICE:hub0 /TAP:no" % HUB]
        deadline = time.monotonic() + 20
        while True:
            rc, out = self.server_vpncmd(commands)
            if rc == 0:
                return
            if rc != 1 or time.monotonic() > deadline:  # 1: not listening yet
                raise RuntimeError("vpnserver set-up failed:\n" + out)
            time.sleep(0.3)

    # What tests use.

    def install(self, root):
        """Puts the device side into a device root: <root>/sbin/vpnbridge runs Debian's bridge
        and records its calls in velm/logs/vpnbridge.calls, like the sandbox's stand-in. Gives
        the directory for the front of PATH, whose vpncmd runs Debian's, bounded in time and
        recording the commands (passwords masked) in velm/logs/vpncmd.calls."""
        os.makedirs(os.path.join(root, "sbin"), exist_ok=True)
        os.makedirs(os.path.join(root, "velm/logs"), exist_ok=True)
        wrapper = os.path.join(root, "sbin/vpnbridge")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho "$*" >>"%s/velm/logs/vpnbridge.calls"\nexec %s "$@"\n'
                    % (root, VPNBRIDGE))
        os.chmod(wrapper, 0o755)
        bindir = self._scratch("bin")
        with open(os.path.join(bindir, "vpncmd"), "w") as f:
            f.write("""#!/bin/sh
calls="${DEVICE_ROOT:-%s}/velm/logs/vpncmd.calls"
echo "-- vpncmd $*" >>"$calls"
for a in "$@"; do
  case "$a" in
    /[iI][nN]:*) sed -E 's#(/[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd]:)[^ ]*#\\1***#' "${a#*:}" >>"$calls" ;;
  esac
done
exec timeout %d %s "$@"
""" % (root, COMMAND_TIMEOUT, VPNCMD))
        os.chmod(os.path.join(bindir, "vpncmd"), 0o755)
        return bindir

    def vpncmd(self, commands, port=None, cwd=None):
        """One run of the real vpncmd against the device's bridge, in the agent's form."""
        return self._vpncmd([], commands, port or self.admin_port, cwd)

    def server_vpncmd(self, commands):
        return self._vpncmd(["ip", "netns", "exec", "server"], commands, SERVER_ADMIN_PORT, None)

    def _vpncmd(self, prefix, commands, port, cwd):
        cwd = cwd or self._scratch("cmd")
        with open(os.path.join(cwd, "configfile.txt"), "w") as f:
            f.write("".join(c + "\n" for c in commands))
        p = subprocess.run(prefix + ["timeout", str(COMMAND_TIMEOUT), VPNCMD, "/SERVER",
                                     "127.0.0.1:%d" % port, "/in:configfile.txt"],
                           cwd=cwd, capture_output=True, text=True, timeout=COMMAND_TIMEOUT + 10)
        return p.returncode, p.stdout

    def ping_lan(self, within=15.0):
        """Pings the LAN host from the server's side of the tunnel until an answer comes or the
        time is up; true when one came. The first frames after a cascade comes online can be
        lost while the hubs learn addresses."""
        deadline = time.monotonic() + within
        while True:
            p = sh("ip", "netns", "exec", "server", "ping", "-c", "1", "-W", "1", "-I", "probe0",
                   LAN_HOST, check=False, timeout=15)
            if p.returncode == 0:
                return True
            if time.monotonic() >= deadline:
                return False

    def bridge_pids(self):
        return [p for p in processes("vpnbridge", ns_inode("/proc/self/ns/net")) if running(p)]

    def bridge_state(self, name):
        """A file in the bridge's state directory (the scratch directory behind it)."""
        return os.path.join(STATE_DIRS[0], name)

    def stop_bridge(self):
        """Stops the device's bridge; ends by pid whatever the stop command left running."""
        if self.bridge_pids():
            sh("timeout", "20", VPNBRIDGE, "stop", check=False)
        self._end(self.bridge_pids)

    # Clean-up.

    def close(self):
        errors = []
        for step in (self.stop_bridge, self._stop_server, self._drop_netns, self._unmount,
                     self._remove_scratch):
            try:
                step()
            except Exception as e:  # go on: every step frees something of its own
                errors.append("%s: %s" % (step.__name__, e))
        self._reaping.set()
        if errors:
            raise RuntimeError("real bridge clean-up: " + "; ".join(errors))

    def _stop_server(self):
        if self._server_ns is None:
            return

        def pids():
            return [p for p in processes("vpnserver", self._server_ns) if running(p)]
        if pids():
            self._server("stop")
        self._end(pids)

    def _end(self, pids):
        for sig, wait in ((15, 5), (9, 5)):
            deadline = time.monotonic() + wait
            while pids() and time.monotonic() < deadline:
                time.sleep(0.1)
            if not pids():
                break
            for pid in pids():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        self._reap()

    def _drop_netns(self):
        for ns in reversed(self._netns):
            sh("ip", "netns", "del", ns, check=False)
        self._netns = []
        for link in (self.interface, "wan0"):
            sh("ip", "link", "del", link, check=False)

    def _unmount(self):
        for target in reversed(self._mounts):
            sh("umount", "-l", target, check=False)
        self._mounts = []
        for d in self._made_dirs:
            try:
                os.rmdir(d)
            except OSError:
                pass
        self._made_dirs = []

    def _remove_scratch(self):
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.scratch = None

    # Zombies of the detached daemons (their watchdog outlives "stop" as one).

    def _reap(self):
        me = os.getpid()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    head, tail = f.read().rsplit(")", 1)
            except OSError:
                continue
            comm = head.split("(", 1)[1]
            state, ppid = tail.split()[:2]
            if state == "Z" and int(ppid) == me and comm in ("vpnbridge", "vpnserver"):
                try:
                    os.waitpid(int(entry), os.WNOHANG)
                except ChildProcessError:
                    pass

    def _reap_loop(self):
        while not self._reaping.wait(0.2):
            self._reap()

    @staticmethod
    def _wait_port(port, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("nothing listens on port %d" % port)


def cascade_names(cascadelist_output):
    """The names the agent picks out of a cascade list."""
    return re.findall(r"name\s*\|(\S+)\s*status", normalise(cascadelist_output))
