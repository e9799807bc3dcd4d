"""The Debian packages that scripts/package.sh built (build/packages/): the amd64 ones
installed into a scratch root with dpkg --root (never into this machine), their files, modes,
conffiles and units checked, and the installed adapter started from its unit's command line;
the armhf ones hold ARM programs whose libraries all come from Debian armhf packages named in
Depends. Without built packages the tests are skipped: ./test does not build them."""

import glob
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from adapter import enip
from deb.units import exec_start, verify

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
PACKAGES = os.environ.get("ZRM_PACKAGES", os.path.join(SOURCE, "build/packages"))
DEVICE_PACKAGES = ("tarnwick", "zrm20eip")
SIM_PACKAGE = "zrm58-platform-sim"
MULTIARCH = {"amd64": "x86_64-linux-gnu", "armhf": "arm-linux-gnueabihf"}
MACHINE = {"amd64": "Advanced Micro Devices X86-64", "armhf": "ARM"}


def debs(arch):
    return {os.path.basename(p).split("_")[0]: p
            for p in glob.glob(os.path.join(PACKAGES, "*_%s.deb" % arch))}


def missing(arch):
    """The packages of `arch` that are not there, as text; empty when all are."""
    found = debs(arch)
    return " ".join("%s_%s" % (p, arch) for p in DEVICE_PACKAGES + (SIM_PACKAGE,)
                    if p not in found)


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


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
        # A scratch root with an empty dpkg database of its own.
        cls.root = tempfile.mkdtemp(prefix="deb-root-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        admin = os.path.join(cls.root, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        # The root holds none of the packages' dependencies, and no shell for maintainer
        # scripts: the device packages have none. The simulated library's package has the
        # ldconfig calls CPack writes, which neither an empty root nor this machine may run,
        # so it is unpacked instead.
        os.makedirs(os.path.join(cls.root, "var/log"))
        run("dpkg", "--root=" + cls.root, "--log=" + os.path.join(cls.root, "var/log/dpkg.log"),
            "--force-depends", "--force-bad-path", "-i",
            *(cls.debs[p] for p in DEVICE_PACKAGES))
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
                ("usr/share/lintian/overrides/" + package, 0o644)]
        expected["zrm20eip"].append(("etc/zrm20eip/zrm20eip-io.conf", 0o644))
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
        # The adapter reads the I/O configuration at the device's place, the conffile.
        self.assertEqual(os.readlink(self.path("velm/etc/zrm20eip-io.conf")),
                         "/etc/zrm20eip/zrm20eip-io.conf")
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
                self.assertEqual(verify(text, name, binaries), "")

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
