// The st-ethernet-ip client against the gateway's tags and vendor classes. Prints one JSON
// object for the Python test to check.
//
// Unconnected, this client wraps Read Tag and Write Tag in an Unconnected_Send, whose embedded
// request the adapter decodes with logical segments only, so a symbolic path is refused there.
// The client's own tag message builder and reply parser are used instead, with the request
// sent as a plain SendRRData to the message router: the client's base layer does the same for
// Get_Attribute_Single.
const { Controller, Tag, TagList, EthernetIP } = require("st-ethernet-ip");
const { Template } = require("st-ethernet-ip/dist/structure");

const { ENIP } = EthernetIP;
const { Types } = EthernetIP.CIP.DataTypes;
const host = process.argv[2] || "127.0.0.1";

function direct(plc, message, event) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no reply for ${event}`)), 3000);
    plc.once(event, (err, data) => {
      clearTimeout(timer);
      if (err) {
        reject(new Error(`${event}: ${JSON.stringify(err)}`));
      } else {
        resolve(data);
      }
    });
    ENIP.prototype.write_cip.call(plc, message, false);
  });
}

async function readTag(plc, tag, size = null) {
  const reply = await direct(plc, tag.generateReadMessageRequest(size), "Read Tag");
  tag.parseReadMessageResponse(reply);
  return tag.value;
}

async function writeTag(plc, tag, value) {
  await direct(plc, tag.generateWriteMessageRequest(value), "Write Tag");
}

async function main() {
  const plc = new Controller(false);
  // Without the set-up step: it lists the symbols, which needs the Connection Manager.
  await plc.connect(host, 0, false);
  const result = {};

  const diag = new Tag("ZRM58_Diag");
  result.diag = (await readTag(plc, diag)).toString("hex");
  result.diagType = diag.state.tag.type;
  const disconnects = new Tag("ZRM58_Diag.Cell_Net_Disconnects");
  result.disconnects = await readTag(plc, disconnects);
  const firmware = new Tag("ZRM58_Diag.FW_Version");
  result.firmware = Buffer.from((await readTag(plc, firmware, 24)).map((b) => b & 0xff))
    .toString("latin1")
    .replace(/\0+$/, "");

  // A trigger tag cannot be read, so its type is given instead of learnt from a read.
  const reboot = new Tag("ZRM58_Mod_Reboot", null, Types.SINT);
  await writeTag(plc, reboot, 1);
  // The masked write of one bit is accepted and changes nothing.
  const inhibitBit = new Tag("ZRM58_Tunnel_Inhibit.0", null, Types.SINT);
  await direct(plc, inhibitBit.generateWriteMessageRequest(true), "Read Modify Write Tag");

  result.rssi = (await plc.getAttributeSingle(0xa1, 1, 1)).toString("hex");
  await plc.setAttributeSingle(0xa7, 1, 1, Buffer.from([1]));

  // The client's own symbol browse, which it carries in an Unconnected_Send. It then asks
  // each structure's template for its attributes with Get_Attribute_List, which the Template
  // object does not offer; the client drops that failure and keeps no template.
  const list = new TagList();
  await plc.getControllerTagList(list);
  result.tagList = list.tags.map((t) => [t.id, t.name, t.type.code, t.type.structure]);
  result.templates = Object.keys(list.templates);
  try {
    await new Template().getTemplate(plc, 6);
    result.templateStatus = 0;
  } catch (e) {
    result.templateStatus = e.generalStatusCode;
  }

  await plc.disconnect();
  console.log(JSON.stringify(result));
  // The client leaves its requests' timeout timers running; they would keep the process alive.
  process.exit(0);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
