"""The Debian packages that scripts/package.sh built (build/packages/): the amd64 ones and the
operator's command installed into a scratch root with dpkg --root (never into this machine),
their files, modes, conffiles and units checked, the installed adapter started from its unit's
command line and the installed command run; upgrades and removals in scratch roots, and the
maintainer scripts' service handling with systemd stand-ins; the armhf ones hold ARM programs
whose libraries all come from Debian armhf packages named in Depends. Without built packages
the tests are skipped: ./test does not build them."""

import email.utils
import glob
import gzip
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from adapter import enip
from deb.units import exec_start, verify

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
PACKAGES = os.environ.get("ZRM_PACKAGES", os.path.join(SOURCE, "build/packages"))
DEVICE_PACKAGES = ("tarnwick", "zrm20eip")
SIM_PACKAGE = "zrm58-platform-sim"
TOOL_PACKAGE = "zrm58-eip"
MULTIARCH = {"amd64": "x86_64-linux-gnu", "armhf": "arm-linux-gnueabihf"}
MACHINE = {"amd64": "Advanced Micro Devices X86-64", "armhf": "ARM"}


def debs(arch):
    return {os.path.basename(p).split("_")[0]: p
            for p in glob.glob(os.path.join(PACKAGES, "*_%s.deb" % arch))}


def missing(arch):
    """The packages of `arch` that are not there, as text; empty when all are."""
    found = debs(arch)
    return " ".join(["%s_%s" % (p, arch) for p in DEVICE_PACKAGES + (SIM_PACKAGE,)
                     if p not in found] + ["%s_all" % p for p in (TOOL_PACKAGE,)
                                           if p not in debs("all")])


def run(*argv, env=None):
    return subprocess.run(argv, capture_output=True, text=True, check=True, env=env).stdout


def scratch_root():
    """A directory with an empty dpkg database of its own, removed at the end."""
    root = tempfile.mkdtemp(prefix="deb-root-")
    admin = os.path.join(root, "var/lib/dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    os.makedirs(os.path.join(root, "var/log"))
    return root


class Stubs:
    """systemctl and deb-systemd-invoke stand-ins first on PATH, recording their calls."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="systemd-stubs-")
        self.log = os.path.join(self.dir, "calls")
        for name in ("systemctl", "deb-systemd-invoke"):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (name, self.log))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=self.dir + ":" + os.environ["PATH"])

    def calls(self):
        """The calls since the last time, and forgets them."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            calls = f.read().splitlines()
        os.remove(self.log)
        return calls

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def dpkg(root, stubs, *args):
    """dpkg on the scratch root; maintainer scripts run here (the root has no shell) with
    DPKG_ROOT naming it, as dpkg gives it."""
    return run("dpkg", "--root=" + root, "--log=" + os.path.join(root, "var/log/dpkg.log"),
               "--force-depends", "--force-bad-path", "--force-script-chrootless", *args,
               env=stubs.env)


def with_version(deb, version, directory):
    """A copy of `deb` with another version, as the next release would be."""
    tree = os.path.join(directory, "tree")
    run("dpkg-deb", "-R", deb, tree)
    control = os.path.join(tree, "DEBIAN/control")
    with open(control) as f:
        text = re.sub(r"(?m)^Version: .*$", "Version: " + version, f.read())
    with open(control, "w") as f:
        f.write(text)
    out = os.path.join(directory, "next.deb")
    run("dpkg-deb", "--root-owner-group", "-b", tree, out)
    shutil.rmtree(tree)
    return out


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).strip()


def needed_libraries(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", path))


def providing_package(soname, arch):
    """The Debian package of `arch` on this machine (installed from the archive) that holds the
    library `soname`, or None."""
    for d in ("/usr/lib", "/lib"):
        path = os.path.join(d, MULTIARCH[arch], soname)
        r = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
        if r.returncode != 0:
            continue
        package = r.stdout.split(": ", 1)[0]
        name, _, qualifier = package.partition(":")
        package_arch = qualifier or run("dpkg-query", "-W", "-f=${Architecture}", name)
        return name if package_arch == arch else None
    return None


class PackageCase(unittest.TestCase):
    arch = None

    @classmethod
    def setUpClass(cls):
        if missing(cls.arch):
            raise unittest.SkipTest("packages not built (run scripts/package.sh): " +
                                    missing(cls.arch))
        cls.debs = debs(cls.arch)

    def check_programs_and_depends(self):
        """Every program is for the package's machine, and each library it needs comes from a
        Debian package of that architecture that Depends names (the platform library aside:
        the device brings it)."""
        for name in DEVICE_PACKAGES:
            deb = self.debs[name]
            depends = {d.split()[0] for d in field(deb, "Depends").split(", ")}
            self.assertFalse({d for d in depends if "vuvivi" in d or "sim" in d}, depends)
            with tempfile.TemporaryDirectory() as tree:
                run("dpkg-deb", "-x", deb, tree)
                self.assertFalse(glob.glob(os.path.join(tree, "**/libvuvivi*"), recursive=True),
                                 "the platform library is in " + name)
                programs = glob.glob(os.path.join(tree, "usr/sbin/*"))
                self.assertTrue(programs)
                for program in programs:
                    header = run("readelf", "-h", program)
                    self.assertIn(MACHINE[self.arch], header)
                    for soname in needed_libraries(program):
                        if soname.startswith("libvuvivi"):
                            continue
                        with self.subTest(program=os.path.basename(program), library=soname):
                            package = providing_package(soname, self.arch)
                            self.assertIsNotNone(package, "no %s package has it" % self.arch)
                            self.assertIn(package, depends)


class Armhf(PackageCase):
    arch = "armhf"

    def test_arm_programs_whose_libraries_are_debian_armhf_packages_in_depends(self):
        self.check_programs_and_depends()
        for deb in self.debs.values():
            self.assertEqual(field(deb, "Architecture"), "armhf")


class Amd64(PackageCase):
    arch = "amd64"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A scratch root with an empty dpkg database of its own. The root holds none of the
        # packages' dependencies and no shell: the maintainer scripts run outside it, with
        # DPKG_ROOT, and must leave systemd alone there. The simulated library's package has
        # the ldconfig calls CPack writes, which neither an empty root nor this machine may
        # run, so it is unpacked instead.
        cls.root = scratch_root()
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.stubs = Stubs()
        cls.addClassCleanup(cls.stubs.close)
        dpkg(cls.root, cls.stubs, "-i", *(cls.debs[p] for p in DEVICE_PACKAGES),
             debs("all")[TOOL_PACKAGE])
        cls.install_calls = cls.stubs.calls()
        run("dpkg-deb", "-x", cls.debs[SIM_PACKAGE], cls.root)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_files_modes_and_conffiles(self):
        expected = {}  # package: [(path, mode)]
        for package, program in (("tarnwick", "Tarnwick"), ("zrm20eip", "zrm20eip")):
            expected[package] = [
                ("usr/sbin/" + program, 0o755),
                ("lib/systemd/system/%s.service" % package, 0o644),
                ("etc/default/" + package, 0o644),
                ("usr/share/man/man8/%s.8.gz" % program, 0o644),
                ("usr/share/doc/%s/copyright" % package, 0o644),
                ("usr/share/doc/%s/changelog.Debian.gz" % package, 0o644),
                ("usr/share/lintian/overrides/" + package, 0o644),
                ("usr/share/doc/%s/%s.md" % (package, package), 0o644)]
        expected["zrm20eip"].append(("etc/zrm20eip/zrm20eip-io.conf", 0o644))
        expected["zrm58-eip"] = [
            ("usr/bin/zrm58-eip", 0o755), ("usr/share/man/man1/zrm58-eip.1.gz", 0o644),
            ("usr/share/bash-completion/completions/zrm58-eip", 0o644),
            ("usr/share/doc/zrm58-eip/operator.md", 0o644),
            ("usr/share/doc/zrm58-eip/copyright", 0o644),
            ("usr/share/doc/zrm58-eip/changelog.Debian.gz", 0o644),
            ("usr/share/lintian/overrides/zrm58-eip", 0o644)]
        for package, files in expected.items():
            for rel, mode in files:
                with self.subTest(path=rel):
                    st = os.lstat(self.path(rel))
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                    self.assertEqual((st.st_uid, st.st_gid), (0, 0))
                    owner = run("dpkg-query", "--admindir=" + self.path("var/lib/dpkg"),
                                "-S", "/" + rel)
                    self.assertEqual(owner.split(":")[0], package)
        st = os.lstat(self.path("usr/lib/x86_64-linux-gnu/libvuvivi.so"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o644)
        # The adapter reads the I/O configuration at the device's place, the conffile, through
        # a link that postinst made (no package owns it), leaving systemd alone.
        self.assertEqual(os.readlink(self.path("velm/etc/zrm20eip-io.conf")),
                         "/etc/zrm20eip/zrm20eip-io.conf")
        self.assertNotEqual(subprocess.run(
            ["dpkg-query", "--admindir=" + self.path("var/lib/dpkg"), "-S",
             "/velm/etc/zrm20eip-io.conf"], capture_output=True).returncode, 0)
        self.assertEqual(self.install_calls, [])
        with open(self.path("etc/zrm20eip/zrm20eip-io.conf")) as f, \
                open(os.path.join(SOURCE, "sim/device/velm/etc/zrm20eip-io.conf")) as g:
            self.assertEqual(f.read(), g.read())
        conffiles = run("dpkg-query", "--admindir=" + self.path("var/lib/dpkg"), "-W",
                        "-f=${Conffiles}\n", "tarnwick", "zrm20eip")
        self.assertEqual(sorted(line.split()[0] for line in conffiles.split("\n") if line),
                         ["/etc/default/tarnwick", "/etc/default/zrm20eip",
                          "/etc/zrm20eip/zrm20eip-io.conf"])
        # Built with the hardening flags: read-only relocations bound at start.
        self.assertIn("BIND_NOW", run("readelf", "-d", self.path("usr/sbin/zrm20eip")))

    def test_installed_units_verify(self):
        for name in ("tarnwick.service", "zrm20eip.service"):
            with self.subTest(unit=name):
                with open(self.path("lib/systemd/system/" + name)) as f:
                    text = f.read()
                binaries = {p: self.path(p[1:]) for p in ("/usr/sbin/Tarnwick",
                                                          "/usr/sbin/zrm20eip")}
                self.assertEqual(verify(text, name, binaries, self.path("usr/share/man")), "")

    def test_installed_command_version_manual_and_completion(self):
        deb = debs("all")[TOOL_PACKAGE]
        self.assertEqual((field(deb, "Architecture"), field(deb, "Depends")), ("all", "python3"))
        upstream = field(deb, "Version").rsplit("-", 1)[0]
        command = self.path("usr/bin/zrm58-eip")
        r = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "zrm58-eip %s\n" % upstream, ""))
        r = subprocess.run([command, "--help"], capture_output=True, text=True, timeout=30)
        self.assertIn("set-ip", r.stdout)
        self.assertTrue(r.stdout.startswith("usage: zrm58-eip discover"), r.stdout)
        r = subprocess.run(["man", "--warnings", "-l", self.path(
            "usr/share/man/man1/zrm58-eip.1.gz")], capture_output=True, text=True, timeout=60,
            env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("set-hostname name", r.stdout)
        # The completion, with the few functions of the completion framework it calls.
        framework = ('_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; '
                     'cur=${words[cword]}; prev=${words[cword-1]}; }\n'
                     '_known_hosts_real() { :; }\n_filedir() { :; }\n'
                     '_available_interfaces() { COMPREPLY=(eth0); }\n')
        cases = [(["10.0.0.1", "set"], {"set", "set-ip", "set-hostname"}),
                 (["10.0.0.1", "read", "--f"], {"--fragmented"}),
                 (["di"], {"discover"}),
                 (["discover", "--interface", ""], {"eth0"}),
                 (["10.0.0.1", "set", "0x48", "--us"], {"--usint"}),
                 (["--ver"], {"--version"})]
        for words, expected in cases:
            with self.subTest(words=words):
                script = framework + (
                    'source "$1"; COMP_WORDS=(zrm58-eip %s); COMP_CWORD=%d; _zrm58_eip; '
                    'printf "%%s\\n" "${COMPREPLY[@]}"' % (
                        " ".join("'%s'" % w for w in words), len(words)))
                got = run("bash", "-c", script, "bash",
                          self.path("usr/share/bash-completion/completions/zrm58-eip"))
                self.assertEqual(set(got.split()), expected)
        # The adapter says what it needs to start at all, and suggests the lab's stand-in.
        adapter = self.debs["zrm20eip"]
        self.assertEqual(field(adapter, "Suggests"), SIM_PACKAGE)
        self.assertIn("not even for --version", field(adapter, "Description"))

    def test_changelog_and_file_times_are_the_builds(self):
        packages = dict(self.debs, **{TOOL_PACKAGE: debs("all")[TOOL_PACKAGE]})
        for name, deb in packages.items():
            with self.subTest(package=name):
                version = field(deb, "Version")
                with gzip.open(self.path("usr/share/doc/%s/changelog.Debian.gz" % name),
                               "rt") as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[0], "%s (%s) stable; urgency=medium" % (name, version))
                self.assertIn("Version %s of" % version.rsplit("-", 1)[0], lines[2])
                when = email.utils.parsedate_to_datetime(lines[4].split("  ", 1)[1])
                tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                                     check=True).stdout
                with tarfile.open(fileobj=io.BytesIO(tar)) as t:
                    self.assertEqual({m.mtime for m in t.getmembers()},
                                     {int(when.timestamp())})

    def test_upgrade_and_purge_keep_a_device_file_at_velm(self):
        deb = self.debs["zrm20eip"]
        stubs = Stubs()
        self.addCleanup(stubs.close)
        work = tempfile.mkdtemp(prefix="deb-next-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        following = field(deb, "Version") + "+1"
        upgrade = with_version(deb, following, work)
        own = "connection input=8 output=8\n"
        for device_file in (True, False):
            with self.subTest(device_file=device_file):
                root = scratch_root()
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                velm = os.path.join(root, "velm/etc/zrm20eip-io.conf")
                if device_file:
                    os.makedirs(os.path.dirname(velm))
                    with open(velm, "w") as f:
                        f.write(own)

                def kept():
                    if device_file:
                        self.assertFalse(os.path.islink(velm))
                        with open(velm) as f:
                            self.assertEqual(f.read(), own)
                    else:
                        self.assertEqual(os.readlink(velm), "/etc/zrm20eip/zrm20eip-io.conf")

                dpkg(root, stubs, "-i", deb)
                kept()
                dpkg(root, stubs, "-i", upgrade)
                kept()
                self.assertEqual(run("dpkg-query", "--admindir=" + os.path.join(
                    root, "var/lib/dpkg"), "-W", "-f=${Version}", "zrm20eip"), following)
                dpkg(root, stubs, "--purge", "zrm20eip")
                if device_file:
                    kept()
                else:
                    self.assertFalse(os.path.lexists(os.path.join(root, "velm")))
                # Installing into another root never asks this system's systemd.
                self.assertEqual(stubs.calls(), [])

    def test_maintainer_scripts_restart_on_upgrade_and_stop_on_removal(self):
        # The scripts as dpkg runs them on this system, in a mount namespace whose /run is
        # empty or shows a running systemd, with the stand-ins on PATH. (zrm20eip's postinst
        # would make the /velm link on this machine: its service handling is the agent's.)
        stubs = Stubs()
        self.addCleanup(stubs.close)
        control = tempfile.mkdtemp(prefix="deb-control-")
        self.addCleanup(shutil.rmtree, control, ignore_errors=True)
        for name in DEVICE_PACKAGES:
            run("dpkg-deb", "-e", self.debs[name], os.path.join(control, name))
        reload = "systemctl --system daemon-reload"
        cases = [
            ("tarnwick", "postinst", ("configure",), True, [reload]),
            ("tarnwick", "postinst", ("configure", "1.0-1"), True,
             [reload, "deb-systemd-invoke try-restart tarnwick.service"]),
            ("tarnwick", "postinst", ("configure", "1.0-1"), False, []),
            ("tarnwick", "postinst", ("abort-upgrade", "9.0-1"), True,
             [reload, "deb-systemd-invoke try-restart tarnwick.service"]),
            ("tarnwick", "prerm", ("upgrade", "9.0-1"), True, []),
            ("tarnwick", "prerm", ("remove",), True, ["deb-systemd-invoke stop tarnwick.service"]),
            ("tarnwick", "prerm", ("remove",), False, []),
            ("tarnwick", "postrm", ("remove",), True, [reload]),
            ("tarnwick", "postrm", ("purge",), True, []),
            ("zrm20eip", "prerm", ("remove",), True, ["deb-systemd-invoke stop zrm20eip.service"]),
            ("zrm20eip", "prerm", ("upgrade", "9.0-1"), True, []),
            ("zrm20eip", "postrm", ("remove",), True, [reload]),
        ]
        for name, script, args, systemd, expected in cases:
            for dpkg_root in ("", "/srv/image"):
                with self.subTest(script="%s %s" % (name, script), args=args, systemd=systemd,
                                  dpkg_root=dpkg_root):
                    setup = "mount -t tmpfs tmpfs /run" + (
                        " && mkdir -p /run/systemd/system" if systemd else "")
                    env = dict(stubs.env)
                    env.pop("DPKG_ROOT", None)
                    if dpkg_root:
                        env["DPKG_ROOT"] = dpkg_root
                    run("unshare", "--mount", "sh", "-c", setup + ' && exec "$@"', "sh",
                        os.path.join(control, name, script), *args, env=env)
                    self.assertEqual(stubs.calls(), [] if dpkg_root else expected)

    def test_programs_and_depends(self):
        self.check_programs_and_depends()

    def test_installed_adapter_runs_from_its_unit_command_line(self):
        # The unit's own command line (the foreground option) with loopback for the served
        # interface, in a mount namespace where the root's /etc is the system's, so that the
        # adapter reads the installed conffile through the installed /velm link; the scratch
        # root is the device root, and the installed simulated library is the platform's.
        with open(self.path("lib/systemd/system/zrm20eip.service")) as f:
            words = exec_start(f.read())
        script = 'root=$1; shift; mount --bind "$root/etc" /etc && exec "$root$0" "$@"'
        adapter = enip.Adapter(
            "lo", binary="unshare",
            options=["--mount", "--propagation", "private", "sh", "-c", script, words[0],
                     self.root, *words[1:-1]],
            library_foreground=False, root=self.root,
            env={"LD_LIBRARY_PATH": self.path("usr/lib/x86_64-linux-gnu")})
        try:
            self.assertIsNone(adapter.proc.poll())
            tcp = enip.Tcp()
            try:
                session = tcp.register()
                # Assembly 1 exists with the 4 words of the packaged configuration's first
                # connection only when the configuration was read.
                tcp.send(enip.rr_data(bytes([0x0E, 3, 0x20, 0x04, 0x24, 1, 0x30, 3]), session))
                status, _, data = enip.cip_reply(tcp.recv_message()[6])
                self.assertEqual((status, len(data)), (0, 8))
            finally:
                tcp.close()
            with open(self.path("var/run/zrm20eip.pid")) as f:
                self.assertEqual(int(f.read()), adapter.proc.pid)
            # The installed simulated library is the one in use: it journals the start.
            with open(self.path("var/log/vuvivi.journal")) as f:
                self.assertIn("eipInitDiagnostic", f.read())
        finally:
            adapter.stop()
        self.assertEqual(adapter.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
