// An independent EtherNet/IP client opens a class 3 connection to the adapter (its own
// Forward_Open, whose connection path starts with the port segment 01 00), reads attributes
// and gateway tags over it with SendUnitData, writes a trigger tag, and closes it with
// Forward_Close. Prints one JSON object for the Python test.
const { Controller, Tag, TagList, EthernetIP } = require("st-ethernet-ip");

const { Types } = EthernetIP.CIP.DataTypes;
const host = process.argv[2] || "127.0.0.1";

async function main() {
  const plc = new Controller(true);
  // Without the set-up step: it reads controller properties and lists the symbols over the
  // connection, and the symbol list is served only inside Unconnected_Send.
  await plc.connect(host, 0, false);
  const connected = plc.established_conn === true;
  const attributes = {};
  for (const attribute of [1, 2, 3, 4, 5, 6, 7]) {
    attributes[attribute] = (await plc.getAttributeSingle(0x01, 0x01, attribute)).toString("hex");
  }

  const tags = {};
  const diag = new Tag("ZRM58_Diag");
  await plc.readTag(diag);
  tags.diag = diag.value.toString("hex");
  tags.diagType = diag.state.tag.type;
  const disconnects = new Tag("ZRM58_Diag.Cell_Net_Disconnects");
  await plc.readTag(disconnects);
  tags.disconnects = disconnects.value;
  const firmware = new Tag("ZRM58_Diag.FW_Version");
  await plc.readTag(firmware, 24);
  tags.firmware = Buffer.from(firmware.value.map((b) => b & 0xff))
    .toString("latin1")
    .replace(/\0+$/, "");

  // A trigger tag cannot be read, so its type is given. The client's write looks at the
  // tag's current value before it builds the request, so the value is set first.
  const reboot = new Tag("ZRM58_Mod_Reboot", null, Types.SINT);
  reboot.value = 1;
  await plc.writeTag(reboot, 1);

  // The client's symbol list goes over the connection too.
  try {
    const list = new TagList();
    await plc.getControllerTagList(list);
    tags.tagListStatus = 0;
    tags.tagNames = list.tags.map((t) => t.name);
  } catch (e) {
    tags.tagListStatus = e.generalStatusCode;
  }

  await plc.disconnect();
  console.log(JSON.stringify({ connected, attributes, tags }));
  // The client leaves each request's timeout timer running (the symbol list's for 40 s), and
  // they would keep the process alive.
  process.exit(0);
}

main().catch((e) => {
  console.error(e.stack || JSON.stringify(e));
  process.exit(1);
});
