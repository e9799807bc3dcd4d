// An independent EtherNet/IP client reads the adapter: ListIdentity over unicast UDP parsed by
// the client library's own parser, then a session and Get_Attribute_Single of the Identity
// object. Prints one JSON object for the Python test to check.
const dgram = require("dgram");
const { Controller, Browser } = require("st-ethernet-ip");

const host = process.argv[2] || "127.0.0.1";

function listIdentity() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    const request = Buffer.alloc(24);
    request.writeUInt16LE(0x63, 0);
    const timer = setTimeout(() => reject(new Error("no ListIdentity reply")), 3000);
    socket.on("message", (msg) => {
      clearTimeout(timer);
      socket.close();
      // The browser only broadcasts; its parser is used directly on the unicast reply.
      resolve(Browser.prototype._parseListIdentityResponse.call({}, msg));
    });
    socket.send(request, 44818, host);
  });
}

async function main() {
  const device = await listIdentity();
  const plc = new Controller(false);
  await plc.connect(host, 0, false);
  const attributes = {};
  for (const attribute of [1, 2, 3, 4, 5, 6, 7]) {
    attributes[attribute] = (await plc.getAttributeSingle(0x01, 0x01, attribute)).toString("hex");
  }
  await plc.disconnect();
  console.log(JSON.stringify({ device, attributes }));
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
