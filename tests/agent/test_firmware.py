"""The firmware upgrade end to end: the agent connected to the cloud simulator downloads
images with the real wget from an HTTP server on loopback, and reports its progress. Run in a
network namespace of the test's own (tests/CMakeLists.txt): the server leaves its port and
takes it again, and name lookups fail at once."""

import hashlib
import os
import time
import unittest

from agent.agentproc import free_tcp_port
from agent.cloudcase import CloudAgentCase
from agent.fileserver import FileServer
IMAGE = bytes(range(256)) * 257  # an odd size, several reads long
IMAGE_MD5 = hashlib.md5(IMAGE).hexdigest()

DOWNLOADING = ("Pending", True, "IN_PROGRESS", "Downloading the new firmware file")
DOWNLOADED = ("Pending", True, "IN_PROGRESS", "Successfully downloaded the firmware file ")
DOWNLOAD_ERROR = ("Failed", False, "FAILED", "Error while downloading the firmware file")
UNABLE = ("Failed", False, "FAILED", "Unable to Download the file")
MOVING = ("Pending", True, "IN_PROGRESS", "Moving the firmware file to correct location")
MOVED = ("Pending", True, "IN_PROGRESS", "Firmware file moved Successfully")
MOVE_FAILED = ("Failed", False, "FAILED", "Failed to move the firmware file")
REBOOTING = ("Completed", False, "REBOOTING", "Rebooting the device")


class FirmwareTest(CloudAgentCase):
    def setUp(self):
        super().setUp()
        self.server = FileServer(IMAGE)
        self.addCleanup(self.server.stop)
        self.box.copy_device("usr/bin/wget")
        self.work = self.box.path("work")
        os.makedirs(self.work)
        self.image = self.box.path("velm/zrm58fwimage.img")

    def start_agent(self, ini=None):
        if ini is not None:
            self.box.write("opt/velmora/agent/bin/agent_config_test.ini", ini)
        env = {k: v for k, v in self.box.env().items() if not k.lower().endswith("_proxy")}
        self.start_cloud_agent(env=env, cwd=self.work)
        self.wait_registered()

    def upgrade(self, request_id, **data):
        self.send("UpdateFirmware", request_id, data)

    def progress(self, request_id, count=None, timeout=30):
        """The next progress messages, all of `request_id`: `count` of them, or up to the
        final (not partial) one."""
        steps = []
        while count is None or len(steps) < count:
            answer = self.sim.command({"cmd": "wait", "timeout": timeout,
                                       "type": "FirmwareUpdateProgress"})
            record = answer.get("record")
            self.assertIsNotNone(record, "%s after %s:\n%s" % (request_id, steps,
                                                               self.box.output()))
            m = record["json"]
            self.assertEqual((m["requestId"], m["deviceId"]), (request_id, "SN-TEST-1"),
                             self.box.output())
            steps.append((m["state"], m["partial"], m["data"]["actionState"],
                          m["data"]["actionStatus"]))
            if count is None and not m["partial"]:
                break
        return steps

    def wait_file(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        return os.path.exists(path)

    def test_good_image_is_installed_and_the_device_reboots(self):
        # Leftovers of earlier upgrades: an old image, a file that is not one, and the
        # download of a URL with a query (its image-like part names no file).
        for name in ("old.img", "notes.txt", "fw-2.1.img?token=1"):
            with open(os.path.join(self.work, name), "w") as f:
                f.write("x")
        self.start_agent()
        self.upgrade("fw-1", downloadUrl=self.server.url("/images/fw-2.1.img"),
                     desiredFirmwareVersion="2.1", downloadMD5=IMAGE_MD5,
                     downloadSize=str(len(IMAGE)))
        self.assertEqual(self.progress("fw-1"), [DOWNLOADING, MOVING, MOVED, DOWNLOADED,
                                                 REBOOTING])
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), IMAGE)
        self.assertTrue(self.wait_file(self.box.path("velm/logs/reboot.calls")),
                        self.box.output())
        self.assertEqual(sorted(os.listdir(self.work)), ["fw-2.1.img?token=1", "notes.txt"])

    def test_failed_and_refused_requests(self):
        self.start_agent()
        url = self.server.url("/images/fw-2.1.img")
        pwned = self.box.path("pwned.img")
        cases = [
            ("wrong digest", dict(downloadUrl=url, downloadMD5=IMAGE_MD5.upper()),
             [DOWNLOADING, MOVING, MOVED, DOWNLOAD_ERROR],
             "Md5 expected and for downloaded file are different"),
            ("wrong size", dict(downloadUrl=url, downloadSize=str(len(IMAGE) + 1)),
             [DOWNLOADING, MOVING, MOVED, DOWNLOAD_ERROR],
             "FileSize expected and for downloaded file are different"),
            ("not found", dict(downloadUrl=self.server.url("/images/none.bin")),
             [DOWNLOADING, DOWNLOAD_ERROR], "Error while downloading the file -exit status 8"),
            ("name not an image", dict(downloadUrl=url + "?token=1"),
             [DOWNLOADING, MOVING, MOVE_FAILED],
             "Right file not found on the device after download: "),
            ("option", dict(downloadUrl="-O" + pwned),
             [DOWNLOADING, DOWNLOAD_ERROR],
             'Refusing to download the firmware: the URL begins with "-"'),
            ("file scheme", dict(downloadUrl="file:///etc/hostname.img"),
             [DOWNLOADING, DOWNLOAD_ERROR],
             'Refusing to download the firmware: the URL scheme "file" is not http, https '
             'or ftp'),
            ("empty url", dict(downloadUrl=""), [DOWNLOADING, UNABLE],
             "Failed to get the fileName err: URL link for the image location is empty"),
        ]
        for i, (name, data, steps, log) in enumerate(cases):
            with self.subTest(name):
                self.upgrade("fw-%d" % i, **data)
                self.assertEqual(self.progress("fw-%d" % i), steps)
                self.box.wait_for_output(log)
                self.assertFalse(os.path.exists(self.image))
        # A request without an address gets no reply at all; the next one is answered.
        self.upgrade("no-url", downloadMD5=IMAGE_MD5)
        self.upgrade("after", downloadUrl="")
        self.assertEqual(self.progress("after"), [DOWNLOADING, UNABLE])
        self.box.wait_for_output("Failed to retreive url")
        self.assertFalse(os.path.exists(pwned))
        self.assertFalse(os.path.exists(self.box.path("velm/logs/reboot.calls")))
        # Nothing that was downloaded stays behind: not the query-named file, not the images
        # that failed their check.
        self.assertEqual(os.listdir(self.work), [])

    def test_stalled_or_unreachable_download_ends_at_its_limit(self):
        self.start_agent(ini="[Stats]\nStatsFrequency = 300\n[Firmware]\n"
                             "DownloadReadTimeout = 7\nDownloadTimeLimit = 3\n")
        # Each is tried again and again until the limit: a server that stops sending, one that
        # refuses connections, a name that does not resolve.
        cases = [("stalled", self.server.url("/slow/fw-3.0.img")),
                 ("refused", "http://127.0.0.1:%d/fw-3.0.img" % free_tcp_port()),
                 ("no such host", "http://fw.invalid/fw-3.0.img")]
        for i, (name, url) in enumerate(cases):
            with self.subTest(name):
                started = time.monotonic()
                self.upgrade("fw-stalled-%d" % i, downloadUrl=url)
                self.assertEqual(self.progress("fw-stalled-%d" % i), [DOWNLOADING, DOWNLOAD_ERROR])
                self.assertGreater(time.monotonic() - started, 2.5)
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual(self.box.output().count(
                    "Error while downloading the file -signal: killed"), i + 1, self.box.output())
                self.assertEqual(os.listdir(self.work), [])
        self.assertTrue(self.server.slow_started.is_set())

        # The upgrade slot is free again, and the options reach the downloader.
        self.box.write("usr/bin/wget", '#!/bin/sh\necho "$@" > "$DEVICE_ROOT/wget.args"\nexit 4\n')
        url = self.server.url("/images/fw-2.1.img")
        self.upgrade("fw-next", downloadUrl=url)
        self.assertEqual(self.progress("fw-next"), [DOWNLOADING, DOWNLOAD_ERROR])
        self.assertEqual(self.box.read("wget.args"),
                         "-T 7 --tries=0 --retry-connrefused --retry-on-host-error --waitretry=10 "
                         "--no-hsts -- %s\n" % url)

    def test_download_resumes_after_cuts_and_outages(self):
        # No reboot script: each upgrade frees the slot for the next once its reboot failed.
        os.remove(self.box.path("velm/scripts/reboot.sh"))
        self.start_agent()
        path = "/images/fw-2.1.img"
        n = self.server.cut_after
        cases = [
            # Cut twice: each try asks for the rest.
            ("cut twice", dict(cuts=2),
             [(path, None, 200), (path, "bytes=%d-" % n, 206), (path, "bytes=%d-" % (2 * n), 206)]),
            # Away for 45 s (connections refused), then back: the same range is asked for.
            ("outage", dict(outage=45), [(path, None, 200), (path, "bytes=%d-" % n, 206)]),
            # A server that ignores ranges sends the whole image again, which replaces the part.
            ("ranges ignored", dict(cuts=1, ignore_ranges=True),
             [(path, None, 200), (path, "bytes=%d-" % n, 200)]),
        ]
        for i, (name, modes, requests) in enumerate(cases):
            with self.subTest(name):
                self.server.requests.clear()
                for key, value in modes.items():
                    setattr(self.server, key, value)
                started = time.monotonic()
                self.upgrade("fw-%d" % i, downloadUrl=self.server.url(path),
                             downloadMD5=IMAGE_MD5, downloadSize=str(len(IMAGE)))
                self.assertEqual(self.progress("fw-%d" % i, timeout=90),
                                 [DOWNLOADING, MOVING, MOVED, DOWNLOADED, REBOOTING])
                self.assertEqual(self.server.requests, requests)
                if modes.get("outage"):
                    self.assertTrue(self.server.back.is_set())
                    self.assertGreater(time.monotonic() - started, 45)
                with open(self.image, "rb") as f:
                    self.assertEqual(f.read(), IMAGE)
                os.remove(self.image)
                self.assertEqual(os.listdir(self.work), [])
                # The failed reboot frees the slot.
                deadline = time.monotonic() + 10
                while (self.box.output().count("Unable to find") <= i
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                self.server.ignore_ranges = False

    def test_download_never_takes_more_than_it_may(self):
        self.start_agent()
        url = self.server.url("/images/fw-2.1.img")
        # A body that never ends: no length, the connection held open after the image.
        self.server.declare_length = False
        self.server.extra = b"x" * 100000
        self.server.hold = True
        st = os.statvfs(self.work)
        free = st.f_bavail * st.f_frsize
        stopped = "Stopped the firmware download at its declared size of %s bytes: the server " \
                  "sent more"
        no_room = "Not enough free space for the firmware download: %s bytes declared, "
        negative = "Refusing to download the firmware: the declared size %s is not a size"
        cases = [
            # Stopped at the declared size while the body still comes, not at its end.
            ("0", DOWNLOAD_ERROR, stopped), ("1", DOWNLOAD_ERROR, stopped),
            ("5", DOWNLOAD_ERROR, stopped),
            (str(len(IMAGE)), DOWNLOAD_ERROR, stopped),
            # More than the working directory's file system has free: never requested.
            (str(free), UNABLE, no_room), (str(2 ** 63 - 1), UNABLE, no_room),
            ("-2", DOWNLOAD_ERROR, negative), (str(-2 ** 63), DOWNLOAD_ERROR, negative),
        ]
        for i, (size, last, log) in enumerate(cases):
            with self.subTest(size):
                self.server.requests.clear()
                self.server.held.clear()
                self.server.release.clear()
                self.upgrade("fw-%d" % i, downloadUrl=url, downloadSize=size)
                self.assertEqual(self.progress("fw-%d" % i), [DOWNLOADING, last])
                self.box.wait_for_output(log % size)
                if log is stopped:
                    self.assertTrue(self.server.held.is_set())
                    self.assertEqual(len(self.server.requests), 1)
                else:
                    self.assertEqual(self.server.requests, [])
                self.server.release.set()
                self.assertFalse(os.path.exists(self.image))
                self.assertEqual(os.listdir(self.work), [])

    def test_second_request_during_a_download_is_refused(self):
        self.start_agent()
        self.upgrade("fw-a", downloadUrl=self.server.url("/slow/fw-3.0.img"))
        self.assertTrue(self.server.slow_started.wait(30), self.box.output())
        self.upgrade("fw-b", downloadUrl=self.server.url("/images/fw-2.1.img"))
        # fw-a's first step came before its download started.
        self.assertEqual(self.progress("fw-a", count=1), [DOWNLOADING])
        self.assertEqual(self.progress("fw-b"), [DOWNLOAD_ERROR])
        self.box.wait_for_output("A firmware upgrade is already running, request fw-b refused")
        self.server.release.set()
        self.assertEqual(self.progress("fw-a"), [MOVING, MOVED, DOWNLOADED, REBOOTING])
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), IMAGE)


if __name__ == "__main__":
    unittest.main()
