// An independent I/O scanner opens an exclusive-owner class 1 connection to the adapter
// (by default consumed assembly 2 with two words it writes, produced assembly 1 of four words,
// RPI 10 ms) and answers every T->O datagram with O->T data, as it does on its own. It prints a
// JSON line when the connection is up and one with the T->O arrivals of the next second; then
// it keeps running until it is ended.
//   node peer_io.js ADAPTER LOCAL [OUTPUT-ASSEMBLY OUTPUT-BYTES INPUT-ASSEMBLY INPUT-BYTES [RPI-MS]]
const { IO } = require("st-ethernet-ip");

const host = process.argv[2];
const local = process.argv[3];
const [outAsm, outBytes, inAsm, inBytes] =
  process.argv.length > 7 ? process.argv.slice(4, 8).map(Number) : [2, 4, 1, 8];
const rpiMs = process.argv.length > 8 ? Number(process.argv[8]) : 10;

const scanner = new IO.Scanner(2222, local);
const config = {
  configInstance: { assembly: 100, size: 0 },
  outputInstance: { assembly: outAsm, size: outBytes },
  inputInstance: { assembly: inAsm, size: inBytes },
};
const conn = scanner.addConnection(config, rpiMs, host);
// Without output words (an assembly of 0 words) it sends the sequence count and the run/idle
// header alone.
if (outBytes >= 4) {
  conn.addOutputInt(0, "w0");
  conn.addOutputInt(2, "w1");
  conn.setValue("w0", 0x1234);
  conn.setValue("w1", 0x5678);
}

let arrivals = null;
scanner.socket.on("message", (d) => {
  if (arrivals !== null && d.length >= 10 && d.readUInt32LE(6) === conn.TOid) {
    arrivals.push(Number(process.hrtime.bigint() / 1000n));
  }
});

conn.on("connected", () => {
  console.log(JSON.stringify({ event: "connected", toId: conn.TOid }));
  arrivals = [];
  setTimeout(() => {
    const gaps = arrivals.slice(1).map((t, i) => t - arrivals[i]);
    const mean = gaps.length ? gaps.reduce((a, b) => a + b, 0) / gaps.length : 0;
    console.log(JSON.stringify({ event: "data", datagrams: arrivals.length, meanGapUs: mean }));
    arrivals = null;
  }, 1000);
});
