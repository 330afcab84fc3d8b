// An independent Modbus TCP client (npm modbus-serial) that reads a simulated demo
// machine: node read_demo_map.js <host> <port> [unit]. Prints one JSON line with the
// tables it read, the set-point read back after writing 5000, and the exception codes
// of two refused requests; exits 1 on a failure it did not expect.
"use strict";
const ModbusRTU = require("modbus-serial");

const [host, portText, unitText] = process.argv.slice(2);
const port = Number(portText);
const unit = unitText === undefined ? 1 : Number(unitText);

function float32Words(v) {
  const b = Buffer.alloc(4);
  b.writeFloatBE(v);
  return [b.readUInt16BE(0), b.readUInt16BE(2)];
}

async function codeOf(p) {
  try {
    await p;
    return 0;
  } catch (e) {
    return e.modbusCode === undefined ? -1 : e.modbusCode;
  }
}

async function main() {
  const client = new ModbusRTU();
  await client.connectTCP(host, { port });
  client.setTimeout(3000);
  client.setID(unit);
  const out = {};
  out.holding = (await client.readHoldingRegisters(0, 42)).data;
  out.input = (await client.readInputRegisters(0, 2)).data;
  out.coils = (await client.readCoils(0, 5)).data.slice(0, 5);
  out.discrete = (await client.readDiscreteInputs(0, 4)).data.slice(0, 4);
  await client.writeRegisters(30, float32Words(5000));
  out.setpointBack = (await client.readHoldingRegisters(30, 2)).data;
  await client.writeCoil(0, true);
  out.startCmd = (await client.readCoils(0, 1)).data[0];
  out.last2 = (await client.readHoldingRegisters(9998, 2)).data;
  out.pastEnd = await codeOf(client.readHoldingRegisters(9999, 2));
  client.setID((unit + 1) % 256);
  out.otherUnit = await codeOf(client.readHoldingRegisters(0, 1));
  process.stdout.write(JSON.stringify(out) + "\n");
  client.close(() => process.exit(0));
}

main().catch((e) => {
  console.error(e && e.message ? e.message : e);
  process.exit(1);
});
setTimeout(() => {
  console.error("timed out");
  process.exit(1);
}, 20000).unref();
