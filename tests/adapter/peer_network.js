// An independent EtherNet/IP client reads the adapter's TCP/IP Interface, Ethernet Link and Port
// attributes with its own Get_Attribute_Single, and writes the host name with its own
// Set_Attribute_Single. Prints one JSON object (attribute bytes as hex) for the Python test.
const { Controller } = require("st-ethernet-ip");

const host = process.argv[2] || "127.0.0.1";
const newHostName = process.argv[3] || "";

async function main() {
  const plc = new Controller(false);
  await plc.connect(host, 0, false);
  const read = {};
  const reads = [
    [0xf5, 1, [1, 2, 3, 4, 5, 6]],
    [0xf6, 1, [1, 2, 3, 4]],
    [0xf4, 1, [1, 2, 3, 4, 7]],
  ];
  for (const [cls, instance, attributes] of reads) {
    for (const attribute of attributes) {
      const key = `${cls.toString(16)}/${instance}/${attribute}`;
      read[key] = (await plc.getAttributeSingle(cls, instance, attribute)).toString("hex");
    }
  }
  let written = null;
  if (newHostName) {
    const name = Buffer.from(newHostName, "ascii");
    const data = Buffer.alloc(2 + name.length + (name.length % 2));
    data.writeUInt16LE(name.length, 0);
    name.copy(data, 2);
    await plc.setAttributeSingle(0xf5, 1, 6, data);
    written = (await plc.getAttributeSingle(0xf5, 1, 6)).toString("hex");
  }
  await plc.disconnect();
  console.log(JSON.stringify({ read, written }));
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
