"""The cloud service's side of Tarnwick's WebSocket session, for tests and ./run.

A WebSocket server over TLS that accepts any path, records every frame the device sends
and does nothing on its own: whatever the service says or does is scripted through a
line-based JSON control interface (TCP on 127.0.0.1 or a Unix socket), or through
CloudSim.command() when a test runs the simulator in-process. See README.md.

    /usr/bin/python3 sim/cloudsim/cloudsim.py --port 8443 --cert server.pem \
        --key server.key --record records.jsonl --control 8444
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import struct
import threading
import time

from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_PING
from websockets.legacy.server import WebSocketServerProtocol, serve

try:
    from .certs import make_ca  # re-exported for callers of this module
except ImportError:  # run as a script
    from certs import make_ca

__all__ = ["CloudSim", "make_ca"]


class _DeviceConnection(WebSocketServerProtocol):
    """One device connection. Incoming pings are logged, and answered only while the
    simulator answers pings (the library would otherwise always answer them)."""

    def __init__(self, *args, sim, **kwargs):
        super().__init__(*args, **kwargs)
        self.sim = sim
        self.conn = 0
        self.stall_until = 0.0

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == OP_PING:
            self.sim._log(self.conn, event="ping", data=frame.data.decode("utf-8", "replace"),
                          answered=self.sim.answer_pings)
        return frame

    async def pong(self, data=b""):
        if self.sim.answer_pings:
            await super().pong(data)


class CloudSim:
    """The simulator. start() runs it on a thread of its own (for in-process tests);
    serve() runs it in the caller's event loop (the command line)."""

    def __init__(self, cert, key, port=0, host="127.0.0.1", record=None,
                 control_port=None, control_unix=None):
        self.cert, self.key = cert, key
        self.host, self.port = host, port
        self.record_path = record
        self.control_port = control_port
        self.control_unix = control_unix
        self.answer_pings = True
        self.log = []  # every line of the record file, in order
        self._conns = {}  # connection number -> open _DeviceConnection
        self._next_conn = 1
        self._session = {"cursor": 0}  # wait cursor of command() callers
        self._record_file = None
        self._loop = None
        self._thread = None
        self._stopped = None
        self._changed = None
        self._ws_server = None
        self._init_faults()

    # ---- running -----------------------------------------------------------------------

    def url(self, path="/ws"):
        return "wss://127.0.0.1:%d%s" % (self.port, path)

    async def serve(self, ready=None, lifetime=None):
        """Serves until stop() or quit, or for lifetime seconds when given."""
        self._loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        self._changed = asyncio.Event()
        if self.record_path:
            self._record_file = open(self.record_path, "w", buffering=1)
        servers = []
        try:
            await self._listen()
            if self.control_port is not None:
                ctl = await asyncio.start_server(self._control, "127.0.0.1", self.control_port)
                servers.append(ctl)
                self.control_port = ctl.sockets[0].getsockname()[1]
            if self.control_unix:
                if os.path.exists(self.control_unix):
                    os.unlink(self.control_unix)
                servers.append(await asyncio.start_unix_server(self._control, self.control_unix))
            if ready:
                ready()
            try:
                await asyncio.wait_for(self._stopped.wait(), lifetime)
            except asyncio.TimeoutError:
                pass
        finally:
            servers += self._fault_servers()
            for s in servers:
                s.close()
            for c in list(self._conns.values()):
                c.transport.abort()
            for s in servers:
                await s.wait_closed()
            if self.control_unix and os.path.exists(self.control_unix):
                os.unlink(self.control_unix)
            if self._record_file:
                self._record_file.close()

    def _tls(self):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(self.cert, self.key)
        return tls

    async def _listen(self):
        """Opens the service's listener (again, after an outage) on self.port."""
        self._ws_server = await serve(
            self._device, self.host, self.port, ssl=self._tls(),
            create_protocol=lambda *a, **k: _DeviceConnection(*a, sim=self, **k),
            ping_interval=None, ping_timeout=None, compression=None, max_size=None,
            close_timeout=2)
        self.port = self._ws_server.sockets[0].getsockname()[1]

    def start(self, timeout=10):
        """Starts serving on a background thread; returns once the sockets listen."""
        started = threading.Event()
        failure = []

        def run():
            try:
                asyncio.run(self.serve(ready=started.set))
            except BaseException as e:  # reported to the starting thread
                failure.append(e)
                started.set()

        self._thread = threading.Thread(target=run, name="cloudsim", daemon=True)
        self._thread.start()
        if not started.wait(timeout):
            raise RuntimeError("cloud simulator did not start")
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if self._loop and self._thread:
            self._loop.call_soon_threadsafe(self._stopped.set)
            self._thread.join(10)
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def command(self, cmd, timeout=60):
        """Runs one control command from another thread; returns its answer."""
        fut = asyncio.run_coroutine_threadsafe(self.handle(cmd, self._session), self._loop)
        return fut.result(timeout)

    # ---- the record log ----------------------------------------------------------------

    def _log(self, conn, **fields):
        entry = {"n": len(self.log), "ts": round(time.time(), 3), "conn": conn}
        entry.update(fields)
        self.log.append(entry)
        if self._record_file:
            self._record_file.write(json.dumps(entry) + "\n")
        self._changed.set()
        self._changed = asyncio.Event()
        return entry

    async def _device(self, ws, path=None):
        ws.conn = self._next_conn
        self._next_conn += 1
        self._conns[ws.conn] = ws
        peer = ws.remote_address
        self._log(ws.conn, event="connect", peer="%s:%d" % peer[:2], path=ws.path)
        try:
            async for msg in ws:
                if isinstance(msg, str):
                    try:
                        parsed = json.loads(msg)
                    except ValueError:
                        parsed = None
                    self._log(ws.conn, text=msg, json=parsed)
                else:
                    self._log(ws.conn, event="binary", bytes=len(msg), hex=msg[:64].hex())
        except ConnectionClosed:
            pass
        finally:
            del self._conns[ws.conn]
            self._log(ws.conn, event="disconnect", code=ws.close_code, reason=ws.close_reason)

    @staticmethod
    def _matches(entry, cmd):
        """A wait matches on any of: event, type (the record's "type"), class ("@class")."""
        if "event" in cmd and entry.get("event") != cmd["event"]:
            return False
        if "type" in cmd or "class" in cmd:
            record = entry.get("json") if "text" in entry else None
            if not isinstance(record, dict):
                return False
            if "type" in cmd and record.get("type") != cmd["type"]:
                return False
            if "class" in cmd and record.get("@class") != cmd["class"]:
                return False
        return True

    # ---- commands ----------------------------------------------------------------------

    def _target(self, cmd):
        """The connection a command acts on: "conn" if given, else the newest open one."""
        if "conn" in cmd:
            ws = self._conns.get(cmd["conn"])
        else:
            ws = self._conns[max(self._conns)] if self._conns else None
        if ws is None or not ws.open:
            raise LookupError("no open device connection")
        return ws

    async def handle(self, cmd, session):
        try:
            if not isinstance(cmd, dict) or not isinstance(cmd.get("cmd"), str):
                raise ValueError('a command is a JSON object with a "cmd" text')
            op = getattr(self, "_cmd_" + cmd["cmd"], None)
            if op is None:
                raise ValueError("unknown command %r" % cmd["cmd"])
            answer = await op(cmd, session)
            return dict({"ok": True}, **answer)
        except (LookupError, ValueError, TypeError, ConnectionClosed) as e:
            return {"ok": False, "error": str(e) or type(e).__name__}

    async def _cmd_send(self, cmd, session):
        if "json" in cmd:
            text = json.dumps(cmd["json"]) + "\n"
        else:
            text = cmd["text"]
        ws = self._target(cmd)
        await ws.send(text)
        self._log(ws.conn, event="sent", text=text)
        return {"conn": ws.conn}

    async def _cmd_burst(self, cmd, session):
        """Sends a list of records back to back, one text frame each, as a storm of requests
        reaches the device: nothing waits between them but the socket."""
        frames = cmd.get("json")
        if not isinstance(frames, list):
            raise ValueError('"json" is a list of records')
        texts = [json.dumps(f) + "\n" for f in frames]
        ws = self._target(cmd)
        for text in texts:
            await ws.send(text)
        self._log(ws.conn, event="burst", frames=len(texts))
        return {"conn": ws.conn, "frames": len(texts)}

    async def _cmd_oversize(self, cmd, session):
        # Valid JSON of exactly the given size, so only the size can be at fault.
        size = int(cmd["bytes"])
        text = '{"pad":"%s"}' % ("x" * (size - 10)) if size >= 10 else "x" * size
        ws = self._target(cmd)
        await ws.send(text)
        self._log(ws.conn, event="sent", bytes=size)
        return {"conn": ws.conn, "bytes": size}

    async def _cmd_ping(self, cmd, session):
        ws = self._target(cmd)
        start = time.monotonic()
        waiter = await ws.ping(cmd.get("data", "").encode())
        try:
            await asyncio.wait_for(asyncio.shield(waiter), float(cmd.get("timeout", 5)))
        except asyncio.TimeoutError:
            return {"conn": ws.conn, "pong": False}
        except ConnectionClosed:
            return {"conn": ws.conn, "pong": False, "closed": True}
        return {"conn": ws.conn, "pong": True, "rtt": round(time.monotonic() - start, 4)}

    async def _cmd_pongs(self, cmd, session):
        self.answer_pings = bool(cmd["on"])
        return {"on": self.answer_pings}

    async def _cmd_stall(self, cmd, session):
        ws = self._target(cmd)
        seconds = float(cmd["seconds"])
        ws.transport.pause_reading()
        ws.stall_until = time.monotonic() + seconds

        def resume():
            if time.monotonic() >= ws.stall_until - 0.01 and not ws.transport.is_closing():
                ws.transport.resume_reading()

        self._loop.call_later(seconds, resume)
        self._log(ws.conn, event="stall", seconds=seconds)
        return {"conn": ws.conn}

    async def _cmd_drop(self, cmd, session):
        ws = self._target(cmd)
        self._reset(ws)
        return {"conn": ws.conn}

    async def _cmd_close(self, cmd, session):
        ws = self._target(cmd)
        await ws.close(int(cmd.get("code", 1000)), cmd.get("reason", ""))
        return {"conn": ws.conn}

    async def _cmd_records(self, cmd, session):
        return {"records": self.log[int(cmd.get("since", 0)):]}

    async def _cmd_wait(self, cmd, session):
        deadline = time.monotonic() + float(cmd.get("timeout", 30))
        start = int(cmd["since"]) if "since" in cmd else session["cursor"]
        while True:
            for entry in self.log[start:]:
                if self._matches(entry, cmd):
                    session["cursor"] = entry["n"] + 1
                    return {"record": entry}
            start = len(self.log)
            left = deadline - time.monotonic()
            if left <= 0:
                return {"ok": False, "error": "timeout"}
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def _cmd_status(self, cmd, session):
        return {"port": self.port, "connections": sorted(self._conns),
                "answer_pings": self.answer_pings, "records": len(self.log),
                "cursor": session["cursor"]}

    async def _cmd_quit(self, cmd, session):
        self._stopped.set()
        return {}

    # ---- network faults ------------------------------------------------------------------
    # What a real network and a misbehaving service do to the device, one command each.

    def _init_faults(self):
        self._away = None  # the timer that ends the current outage
        self._stalls = []  # listeners that accept and then stay silent

    def _fault_servers(self):
        servers = list(self._stalls)
        if self._ws_server is not None:
            servers.append(self._ws_server)
        return servers

    async def _cmd_outage(self, cmd, session):
        """Drops every device connection (reset) and stops listening for `seconds`; 0 (or
        "back") listens again at once."""
        seconds = float(cmd.get("seconds", 0))
        if self._away is not None:
            self._away.cancel()
            self._away = None
        if self._ws_server is not None:
            for ws in list(self._conns.values()):
                self._reset(ws)
            self._ws_server.close()
            await self._ws_server.wait_closed()
            self._ws_server = None
            self._log(0, event="outage", seconds=seconds)
        if seconds <= 0:
            await self._back()
        else:
            self._away = self._loop.call_later(
                seconds, lambda: asyncio.ensure_future(self._back()))
        return {"seconds": seconds}

    async def _cmd_back(self, cmd, session):
        return await self._cmd_outage({"seconds": 0}, session)

    async def _back(self):
        self._away = None
        if self._ws_server is None:
            await self._listen()
            self._log(0, event="back")

    @staticmethod
    def _reset(ws):
        sock = ws.transport.get_extra_info("socket")
        if sock is not None:  # linger 0: the peer sees a reset, not an orderly end
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()

    async def _cmd_stall_listener(self, cmd, session):
        """A second listener that accepts TCP and never answers TLS ("stage": "tls"), or
        completes TLS and never answers the WebSocket upgrade ("stage": "upgrade")."""
        stage = cmd.get("stage", "tls")
        if stage not in ("tls", "upgrade"):
            raise ValueError('stage is "tls" or "upgrade"')
        accepted = []

        async def hold(reader, writer):
            accepted.append(time.time())
            self._log(0, event="stalled", stage=stage, port=port)
            try:
                while await reader.read(4096):
                    pass  # read and never answer
            except (ConnectionError, ssl.SSLError):
                pass
            finally:
                writer.close()

        server = await asyncio.start_server(
            hold, "127.0.0.1", int(cmd.get("port", 0)),
            ssl=self._tls() if stage == "upgrade" else None)
        self._stalls.append(server)
        port = server.sockets[0].getsockname()[1]
        return {"port": port, "url": "wss://127.0.0.1:%d/ws" % port}

    @staticmethod
    def _request(type_, request_id, data):
        return {"requestId": request_id, "deviceId": "", "type": type_,
                "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
                "data": data}

    async def _send_all(self, cmd, texts):
        ws = self._target(cmd)
        for text in texts:
            await ws.send(text)
            self._log(ws.conn, event="sent", text=text)
        return {"conn": ws.conn, "sent": len(texts)}

    async def _cmd_unknown(self, cmd, session):
        """Requests of types the device does not handle: names it does not know, an empty
        name, and its own notification types."""
        types = cmd.get("types", ["NoSuchType", "", "StatsNotify", "DeactivateAgent"])
        return await self._send_all(cmd, [
            json.dumps(self._request(t, "unknown-%d" % i, None)) + "\n"
            for i, t in enumerate(types)])

    # "data" of every JSON type but an object (and an object of the wrong shape).
    WRONG_DATA = [None, True, 7, 7.5, "text", [1, "two"], {"unexpected": [None]}]

    async def _cmd_wrongdata(self, cmd, session):
        """One request of `type` per entry of WRONG_DATA; ids "<type>-wd-<i>"."""
        type_ = cmd["type"]
        return await self._send_all(cmd, [
            json.dumps(self._request(type_, "%s-wd-%d" % (type_, i), data)) + "\n"
            for i, data in enumerate(self.WRONG_DATA)])

    async def _control(self, reader, writer):
        session = {"cursor": 0}
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if not line.strip():
                    continue
                try:
                    cmd = json.loads(line)
                except ValueError as e:
                    answer = {"ok": False, "error": "bad JSON: %s" % e}
                else:
                    answer = await self.handle(cmd, session)
                writer.write(json.dumps(answer).encode() + b"\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Cloud service simulator for Tarnwick.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8443, help="WebSocket TLS port (0: any)")
    ap.add_argument("--cert", help="server certificate (PEM)")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--certdir", help="make (or reuse) a CA and server certificate here")
    ap.add_argument("--record", help="JSON-lines record file (overwritten)")
    ap.add_argument("--control", type=int, help="control port on 127.0.0.1 (0: any)")
    ap.add_argument("--control-unix", help="control Unix socket path")
    ap.add_argument("--lifetime", type=float, help="stop after this many seconds")
    args = ap.parse_args(argv)
    if args.certdir:
        ca, cert, key = make_ca(args.certdir)
    elif args.cert and args.key:
        ca, cert, key = None, args.cert, args.key
    else:
        ap.error("give --cert and --key, or --certdir")
    sim = CloudSim(cert, key, port=args.port, host=args.host, record=args.record,
                   control_port=args.control, control_unix=args.control_unix)

    def ready():
        print(json.dumps({"event": "listening", "port": sim.port, "url": sim.url(),
                          "control": sim.control_port, "control_unix": sim.control_unix,
                          "ca": ca}), flush=True)

    try:
        asyncio.run(sim.serve(ready=ready, lifetime=args.lifetime))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
