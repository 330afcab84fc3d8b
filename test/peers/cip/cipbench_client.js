// A client from the npm package st-ethernet-ip, for cipbench's interop tests:
//   node cipbench_client.js <host> <port> [setpoint]
// Connects at slot 0 once with connected messaging (Forward Open, SendUnitData) and once
// without (Unconnected Send); each time it reads Counter, Temperature, Running, Setpoint
// and Program, writes Setpoint when asked (in the first run), reads the five as a tag
// group and disconnects. One JSON line per result; exits 1 on any failure.
const config = require("st-ethernet-ip/dist/config");
const { Controller, Tag, TagGroup } = require("st-ethernet-ip");

const [host, port, setpoint] = process.argv.slice(2);
config.EIP_PORT = Number(port);
const names = ["Counter", "Temperature", "Running", "Setpoint", "Program"];
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
// Without the tag list a STRING comes as its structure bytes: LEN, then the characters.
const plain = (v) => {
  if (!(v instanceof Uint8Array) || v.length < 4) return v;
  const b = Buffer.from(v);
  return b.subarray(4, 4 + Math.min(b.readUInt32LE(0), b.length - 4)).toString("latin1");
};

const describe = (e) => (e && e.message ? e.message : JSON.stringify(e));

async function run(connected, write) {
  const mode = connected ? "connected" : "unconnected";
  const plc = new Controller(connected);
  await plc.connect(host, 0, false);
  out({ mode, step: "connect" });
  for (const name of names) {
    const tag = new Tag(name);
    await plc.readTag(tag);
    out({ mode, step: "read", tag: name, value: plain(tag.value) });
  }
  if (write) {
    const tag = new Tag("Setpoint");
    await plc.readTag(tag);
    tag.value = Number(write);
    await plc.writeTag(tag);
    out({ mode, step: "write", tag: "Setpoint", value: Number(write) });
  }
  // Unconnected, the group's Multiple Service Packet inside an Unconnected Send is a
  // service the simulator does not serve: its refusal is a result, not a failure.
  const group = new TagGroup();
  const tags = names.map((n) => new Tag(n));
  for (const t of tags) group.add(t);
  try {
    await plc.readTagGroup(group);
    for (const t of tags) out({ mode, step: "group", tag: t.name, value: plain(t.value) });
  } catch (e) {
    if (connected) throw e;
    out({ mode, step: "group", refused: describe(e) });
  }
  const t0 = Date.now();
  await plc.disconnect();
  out({ mode, step: "disconnect", ms: Date.now() - t0 });
}

(async () => {
  try {
    await run(true, setpoint);
    await run(false, null);
    process.exit(0);
  } catch (e) {
    out({ error: describe(e) });
    process.exit(1);
  }
})();
