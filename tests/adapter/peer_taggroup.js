// The st-ethernet-ip client's TagGroup against the gateway's tags, as HMIs and Node-RED flows
// use it: every tag and some members read in one Multiple Service Packet, the trigger tags
// written in one, unconnected and over its class 3 connection (500 bytes), then the group polled
// for a while. Prints one JSON object for the Python test to check.
//
// Arguments: host, state file of the simulated modem, seconds to poll; or host and "scan" for
// the client's own set-up and scan (below).
const fs = require("fs");
const { Controller, Tag, TagGroup } = require("st-ethernet-ip");

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const host = process.argv[2] || "127.0.0.1";
const stateFile = process.argv[3];
const pollSeconds = Number(process.argv[4] || 60);

const STRUCTS = ["ZRM58_Diag", "ZRM58_RX_SMS_TEXT", "ZRM58_SMS_Data"];
const TRIGGERS = [
  "ZRM58_Diag_Reset",
  "ZRM58_SMS_Clear",
  "ZRM58_Mod_Reboot",
  "ZRM58_Tunnel_Inhibit",
];
// name -> element count
const MEMBERS = {
  "ZRM58_Diag.RSSI": 1,
  "ZRM58_Diag.Cell_Net_Disconnects": 1,
  "ZRM58_Diag.FW_Version": 24,
};

function makeTags(names) {
  const tags = {};
  for (const name of names) {
    tags[name] = new Tag(name, null, null, 0, MEMBERS[name] > 1 ? 1 : 0, MEMBERS[name] || 1);
  }
  return tags;
}

function groupOf(tags) {
  const group = new TagGroup();
  for (const tag of Object.values(tags)) group.add(tag);
  return group;
}

// What the client made of each tag: its type code and its value (bytes as hex).
function snapshot(tags) {
  const out = {};
  for (const [name, tag] of Object.entries(tags)) {
    let value = tag.controller_value;
    if (Buffer.isBuffer(value)) value = value.toString("hex");
    else if (Array.isArray(value)) value = Buffer.from(value.map((b) => b & 0xff)).toString("hex");
    out[name] = { type: tag.state.tag.type, value };
  }
  return out;
}

async function failureOf(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e && e.generalStatusCode !== undefined ? e.generalStatusCode : String(e);
  }
}

function setState(key, value) {
  // Replaced whole (as the platform library rewrites it), so a read never sees half a line.
  const text = fs.readFileSync(stateFile, "latin1") + `${key}=${value}\n`;
  fs.writeFileSync(stateFile + ".peer", text, "latin1");
  fs.renameSync(stateFile + ".peer", stateFile);
}

const DISCONNECTS = "ZRM58_Diag.Cell_Net_Disconnects";

// Reads the group, pausing 100 ms after each read, until the time is up. Each poll must succeed
// and read what the first poll read, except the disconnect counter: `change`, when given, sets a
// new one every 20 polls and the next poll must show it; otherwise it may only step through the
// values set.
async function poll(plc, tags, seconds, change) {
  const group = groupOf(tags);
  const result = { polls: 0, failures: [], mismatches: [] };
  const end = Date.now() + seconds * 1000;
  let reference = null;
  let expected = null;
  let last = -1;
  while (Date.now() < end) {
    if (change && result.polls % 20 === 0) {
      expected = 1000 + result.polls / 20;
      setState("diag.Cell_Net_Disconnects", expected);
    }
    const failure = await failureOf(plc.readTagGroup(group));
    result.polls += 1;
    if (failure !== null) {
      if (result.failures.length < 5) result.failures.push(failure);
      continue;
    }
    const got = snapshot(tags);
    const disconnects = got[DISCONNECTS].value;
    const record = Buffer.from(got.ZRM58_Diag.value, "hex");
    // The record's counter, in the same packet as the member, from the same state.
    const inRecord = record.readInt32LE(14);
    record.writeInt32LE(0, 14);
    got.ZRM58_Diag.value = record.toString("hex");
    delete got[DISCONNECTS];
    const wrong =
      (change ? disconnects !== expected || inRecord !== expected : disconnects < last) ||
      JSON.stringify(got) !== JSON.stringify(reference || got);
    last = disconnects;
    if (reference === null) reference = got;
    if (wrong && result.mismatches.length < 5) {
      result.mismatches.push({ poll: result.polls, disconnects, inRecord, expected, got });
    }
    await delay(100);
  }
  result.lastDisconnects = last;
  return result;
}

async function main() {
  const result = {};
  const all = [...STRUCTS, ...TRIGGERS, ...Object.keys(MEMBERS)];

  // Unconnected: the client wraps the packet in an Unconnected_Send with its route path.
  const plc = new Controller(false);
  await plc.connect(host, 0, false);
  const tags = makeTags(all);
  const group = groupOf(tags);
  await plc.readTagGroup(group);
  result.read = snapshot(tags);

  // The trigger tags in one packet: pulled, released (written, nothing acts), pulled again.
  // The structures stay out: without their templates the client writes no structure, and
  // TagGroup's write fails on one it cannot encode.
  const triggers = groupOf(Object.fromEntries(TRIGGERS.map((n) => [n, tags[n]])));
  result.writes = [];
  for (const value of [1, 0, 1]) {
    for (const name of TRIGGERS) tags[name].value = value;
    result.writes.push(await failureOf(plc.writeTagGroup(triggers)));
  }
  await plc.readTagGroup(group);
  result.afterWrites = snapshot(tags);

  // Over its class 3 connection the replies must fit 500 - 6 bytes: the group without the
  // SMS structure does; the whole group is refused as too large.
  const connected = new Controller(true);
  await connected.connect(host, 0, false);
  const fitting = makeTags(all.filter((n) => n !== "ZRM58_SMS_Data"));
  result.connectedFailure = await failureOf(connected.readTagGroup(groupOf(fitting)));
  result.connectedRead = snapshot(fitting);
  result.tooLargeFailure = await failureOf(connected.readTagGroup(groupOf(makeTags(all))));

  // Both clients poll side by side, as two flows would.
  const [unconnectedPoll, connectedPoll] = await Promise.all([
    poll(plc, makeTags(all), pollSeconds, true),
    poll(connected, makeTags(all.filter((n) => n !== "ZRM58_SMS_Data")), pollSeconds, false),
  ]);
  result.poll = { unconnected: unconnectedPoll, connected: connectedPoll };

  await connected.disconnect();
  await plc.disconnect();
  console.log(JSON.stringify(result));
  // The client leaves its requests' timeout timers running; they would keep the process alive.
  process.exit(0);
}

// As Node-RED flows use the client: its own set-up (controller properties, symbol list, each
// structure's template), a tag object per tag (a Structure where it found the template), and its
// scan, which reads the subscribed tags in one group every 100 ms and writes those changed.
// Written while it scans: an SMS, filled in by member name, and two trigger tags.
async function scan() {
  const plc = new Controller(false);
  await plc.connect(host, 0, true);
  const result = { templates: {} };
  for (const [id, t] of Object.entries(plc.state.tagList.templates)) {
    result.templates[t._name] = Object.fromEntries(t._members.map((m) => [m.name, m.offset]));
  }
  const names = [...STRUCTS, ...TRIGGERS];
  const tags = Object.fromEntries(names.map((n) => [n, plc.newTag(n)]));
  result.kinds = Object.fromEntries(names.map((n) => [n, tags[n].constructor.name]));
  plc.scan_rate = 100;
  let scanError = null;
  const scanning = plc.scan().catch((e) => {
    scanError = e && e.generalStatusCode !== undefined ? e.generalStatusCode : String(e);
  });
  const deadline = Date.now() + 5000;
  while (names.some((n) => tags[n].controller_value === null) && Date.now() < deadline) {
    await delay(50);
  }
  result.diag = tags.ZRM58_Diag.value;
  const text = Buffer.from("Flow says hello");
  const padded = (b, n) => [...b, ...Array(n - b.length).fill(0)];
  tags.ZRM58_SMS_Data.value = {
    Out_Str_Size: text.length,
    Num_To_Send: 2,
    Output_Str: padded(text, 160),
    Ph_Number_1: padded(Buffer.from("+4915100000007"), 24),
    Ph_Number_2: padded(Buffer.from("+4915100000008"), 24),
    Ph_Number_3: padded(Buffer.from("+4915100000009"), 24),
    Ph_Number_4: Array(24).fill(0),
    Ph_Number_5: Array(24).fill(0),
  };
  tags.ZRM58_Mod_Reboot.value = 1;
  tags.ZRM58_Diag_Reset.value = 1;
  await delay(1500);
  plc.pauseScan();
  await scanning;
  result.scanError = scanError;
  await plc.disconnect();
  console.log(JSON.stringify(result));
  process.exit(0);
}

(process.argv[3] === "scan" ? scan() : main()).catch((e) => {
  console.error(e.stack || JSON.stringify(e));
  process.exit(1);
});
