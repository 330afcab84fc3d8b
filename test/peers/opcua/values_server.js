// An OPC UA server on 127.0.0.1 for the driver's read, write and browse tests:
//   node values_server.js <port> <pki folder> [bench <N>]
// ns=1 holds one variable of each type the driver converts (Values.*), a NaN Float, an
// Uncertain value, read-only and writable variables, the folder Big with 1,500 children
// and the folder Many with 1,200 variables (Many.V0 … Many.V1199, Int32 = index). Every
// Write it receives is printed as a JSON line {"write":node,"type":variant type,"value":v}.
// In bench mode it serves N variables Bench.V0 … that change every 100 ms. Prints
// "ready"; stops when standard input closes.
"use strict";
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { DataType, Variant } = require("node-opcua-variant");
const { StatusCodes } = require("node-opcua-status-code");
const { DataValue } = require("node-opcua-data-value");

async function main() {
  const [port, pki, mode, count] = process.argv.slice(2);
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pki, "server"),
  });
  const server = new OPCUAServer({ port: Number(port), hostname: "127.0.0.1", serverCertificateManager });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const objects = server.engine.addressSpace.rootFolder.objects;
  const folder = ns.addFolder(objects, { browseName: "Values", nodeId: "s=Values" });
  const add = (name, dataType, value, writable, status) => {
    let current = new Variant({ dataType, value });
    ns.addVariable({
      componentOf: folder,
      browseName: name,
      nodeId: "s=Values." + name,
      dataType,
      accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      value: {
        timestamped_get: () => new DataValue({ value: current, statusCode: status || StatusCodes.Good }),
        set: (v) => {
          process.stdout.write(
            JSON.stringify({ write: "ns=1;s=Values." + name, type: DataType[v.dataType], value: v.value }) + "\n");
          current = v;
          return StatusCodes.Good;
        },
      },
    });
  };
  add("Bool", DataType.Boolean, true, true);
  add("Int16", DataType.Int16, -300, true);
  add("UInt16", DataType.UInt16, 60000, true);
  add("Int32", DataType.Int32, 5, true);
  add("UInt32", DataType.UInt32, 4000000000, false);
  add("Float", DataType.Float, 1.5, true);
  add("NaN", DataType.Float, NaN, false);
  add("Double", DataType.Double, 2.25, true);
  add("String", DataType.String, "x".repeat(40), true);
  add("ReadOnly", DataType.Double, 7, false);
  add("Uncertain", DataType.Double, 1, false, StatusCodes.UncertainLastUsableValue);
  const big = ns.addFolder(objects, { browseName: "Big", nodeId: "s=Big" });
  for (let i = 0; i < 1500; i++) ns.addFolder(big, { browseName: "F" + i, nodeId: "s=Big.F" + i });
  const many = ns.addFolder(objects, { browseName: "Many", nodeId: "s=Many" });
  for (let i = 0; i < 1200; i++)
    ns.addVariable({ componentOf: many, browseName: "V" + i, nodeId: "s=Many.V" + i, dataType: "Int32",
                     value: { dataType: DataType.Int32, value: i } });
  if (mode === "bench") {
    const bench = ns.addFolder(objects, { browseName: "Bench", nodeId: "s=Bench" });
    const vars = [];
    for (let i = 0; i < Number(count); i++)
      vars.push(ns.addVariable({ componentOf: bench, browseName: "V" + i, nodeId: "s=Bench.V" + i,
                                 dataType: "Double", value: { dataType: DataType.Double, value: 0 } }));
    let tick = 0;
    setInterval(() => {
      tick++;
      for (const v of vars) v.setValueFromSource({ dataType: DataType.Double, value: tick });
    }, 100);
  }
  await server.start();
  process.stdout.write("ready\n");
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await server.shutdown(0);
    process.exit(0);
  });
}

main().catch((e) => {
  process.stdout.write("error " + e.message + "\n");
  process.exit(1);
});
