"""The firmware upgrade end to end: the agent connected to the cloud simulator downloads
images with the real wget from an HTTP server on loopback, and reports its progress."""

import hashlib
import http.server
import os
import threading
import time
import unittest

from agent.cloudcase import CloudAgentCase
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


class ImageServer:
    """Serves IMAGE under any path ending in .img (query ignored), 404 elsewhere. Paths under
    /slow/ send half the image, then wait for `release`."""

    def __init__(self):
        self.slow_started = threading.Event()
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if not path.endswith(".img"):
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(IMAGE)))
                self.end_headers()
                if path.startswith("/slow/"):
                    self.wfile.write(IMAGE[:len(IMAGE) // 2])
                    self.wfile.flush()
                    outer.slow_started.set()
                    outer.release.wait(30)
                    self.wfile.write(IMAGE[len(IMAGE) // 2:])
                else:
                    self.wfile.write(IMAGE)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


class FirmwareTest(CloudAgentCase):
    def setUp(self):
        super().setUp()
        self.server = ImageServer()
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

    def test_stalled_download_ends_at_its_limit(self):
        self.start_agent(ini="[Stats]\nStatsFrequency = 300\n[Firmware]\n"
                             "DownloadReadTimeout = 7\nDownloadTimeLimit = 2\n")
        started = time.monotonic()
        self.upgrade("fw-stalled", downloadUrl=self.server.url("/slow/fw-3.0.img"))
        self.assertEqual(self.progress("fw-stalled"), [DOWNLOADING, DOWNLOAD_ERROR])
        self.assertLess(time.monotonic() - started, 15)
        self.assertTrue(self.server.slow_started.is_set())
        self.box.wait_for_output("Error while downloading the file -signal: killed")
        self.assertEqual(os.listdir(self.work), [])

        # The upgrade slot is free again, and the read timeout reaches the downloader.
        self.box.write("usr/bin/wget", '#!/bin/sh\necho "$@" > "$DEVICE_ROOT/wget.args"\nexit 4\n')
        url = self.server.url("/images/fw-2.1.img")
        self.upgrade("fw-next", downloadUrl=url)
        self.assertEqual(self.progress("fw-next"), [DOWNLOADING, DOWNLOAD_ERROR])
        self.assertEqual(self.box.read("wget.args"), "-T 7 -- %s\n" % url)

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
