// A v2c agent on 127.0.0.1 at the port given as its argument (prints "ready") with one
// writable scalar of each kind under 1.3.6.1.4.1.53864.1: .1 INTEGER, .2 Gauge32,
// .3 Counter64 (starts at 2^64-1), .4 OCTET STRING, .5 IpAddress.
"use strict";
const snmp = require("net-snmp");

const agent = snmp.createAgent(
  { port: Number(process.argv[2]), address: "127.0.0.1", accessControlModelType: snmp.AccessControlModelType.None },
  (err) => {
    if (err) console.error(String(err));
  },
);
agent.getAuthorizer().addCommunity("private");
const mib = agent.getMib();
const rows = [
  ["kelInteger", 1, snmp.ObjectType.Integer, -5],
  ["kelGauge", 2, snmp.ObjectType.Gauge, 7],
  ["kelCounter64", 3, snmp.ObjectType.Counter64, Buffer.from("ffffffffffffffff", "hex")],
  ["kelText", 4, snmp.ObjectType.OctetString, "line 1"],
  ["kelAddress", 5, snmp.ObjectType.IpAddress, "10.0.0.7"],
];
for (const [name, n, type, value] of rows) {
  mib.registerProvider({
    name,
    type: snmp.MibProviderType.Scalar,
    oid: "1.3.6.1.4.1.53864.1." + n,
    scalarType: type,
    maxAccess: snmp.MaxAccess["read-write"],
  });
  mib.setScalarValue(name, value);
}
for (const socket of Object.values(agent.listener.sockets)) {
  socket.on("listening", () => console.log("ready"));
}
