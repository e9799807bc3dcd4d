// An independent EtherNet/IP client opens a class 3 connection to the adapter (its own
// Forward_Open, whose connection path starts with the port segment 01 00), reads over it with
// SendUnitData, and closes it with Forward_Close. Prints one JSON object for the Python test.
const { Controller } = require("st-ethernet-ip");

const host = process.argv[2] || "127.0.0.1";

async function main() {
  const plc = new Controller(true);
  // Without the set-up step: it reads controller properties and the tag list, which an
  // adapter does not serve.
  await plc.connect(host, 0, false);
  const connected = plc.established_conn === true;
  const attributes = {};
  for (const attribute of [1, 2, 3, 4, 5, 6, 7]) {
    attributes[attribute] = (await plc.getAttributeSingle(0x01, 0x01, attribute)).toString("hex");
  }
  const tags = {};
  // Tag reads over the same connection go here once the gateway tags are served.
  await plc.disconnect();
  console.log(JSON.stringify({ connected, attributes, tags }));
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
