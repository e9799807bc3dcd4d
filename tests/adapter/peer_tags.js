// The st-ethernet-ip client against the gateway's tags and vendor classes. Prints one JSON
// object for the Python test to check. Unconnected, the client wraps its Read Tag and Write
// Tag in an Unconnected_Send with the backplane route path, as it does for any controller.
const { Controller, Tag, TagList, EthernetIP } = require("st-ethernet-ip");

const { Types } = EthernetIP.CIP.DataTypes;
const host = process.argv[2] || "127.0.0.1";

async function main() {
  const plc = new Controller(false);
  // Without the set-up step: it lists the symbols, which needs the Connection Manager.
  await plc.connect(host, 0, false);
  const result = {};

  const diag = new Tag("ZRM58_Diag");
  await plc.readTag(diag);
  result.diag = diag.value.toString("hex");
  result.diagType = diag.state.tag.type;
  const disconnects = new Tag("ZRM58_Diag.Cell_Net_Disconnects");
  await plc.readTag(disconnects);
  result.disconnects = disconnects.value;
  const firmware = new Tag("ZRM58_Diag.FW_Version");
  await plc.readTag(firmware, 24);
  result.firmware = Buffer.from(firmware.value.map((b) => b & 0xff))
    .toString("latin1")
    .replace(/\0+$/, "");

  // The client's fragmented services, which it takes for values larger than one packet (none
  // of the gateway's are): its read from offset 0 that follows 0x06, and a write at offset 0.
  const fragmented = new Tag("ZRM58_Diag");
  await plc._readTagFragmented(fragmented);
  result.fragmentedDiag = fragmented.value.toString("hex");
  const fragmentedRssi = new Tag("ZRM58_Diag.RSSI");
  await plc._readTagFragmented(fragmentedRssi);
  result.fragmentedRssi = fragmentedRssi.value;
  const reset = new Tag("ZRM58_Diag_Reset", null, Types.SINT);
  await plc._writeTagFragmented(reset, [1], 1);

  // A trigger tag reads as SINT 0, so the client learns its type from a read, as tag clients
  // do when they create a tag; its write looks at the tag's current value before it builds
  // the request.
  const reboot = new Tag("ZRM58_Mod_Reboot");
  await plc.readTag(reboot);
  result.rebootRead = [reboot.type, reboot.value];
  reboot.value = 1;
  await plc.writeTag(reboot, 1);
  // The masked write of one bit is accepted and changes nothing.
  const inhibitBit = new Tag("ZRM58_Tunnel_Inhibit.0", null, Types.SINT);
  inhibitBit.value = true;
  await plc.writeTag(inhibitBit, true);

  result.rssi = (await plc.getAttributeSingle(0xa1, 1, 1)).toString("hex");
  await plc.setAttributeSingle(0xa7, 1, 1, Buffer.from([1]));

  // The client's own symbol browse, which it carries in an Unconnected_Send. It then reads
  // each structure's template: its attributes with Get_Attribute_List, its definition with
  // Read Template (asking 4 bytes past the readable size, which ends the reply there).
  const list = new TagList();
  await plc.getControllerTagList(list);
  result.tagList = list.tags.map((t) => [t.id, t.name, t.type.code, t.type.structure]);
  result.templates = Object.fromEntries(
    Object.entries(list.templates).map(([id, t]) => [
      id,
      [t._name, t._attributes.StructureSize, t._members.map((m) => [m.name, m.offset])],
    ]),
  );

  await plc.disconnect();
  console.log(JSON.stringify(result));
  // The client leaves its requests' timeout timers running; they would keep the process alive.
  process.exit(0);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
