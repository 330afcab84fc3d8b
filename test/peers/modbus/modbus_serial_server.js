// A Modbus TCP server from the npm package modbus-serial, for our client's interop
// tests. Listens on 127.0.0.1 with a free port, prints "PORT <n>", serves 1000 coils,
// discrete inputs, holding and input registers (address 1000 and up answer "illegal
// data address"), and exits when stdin closes or after 60 s.
"use strict";
const net = require("net");
const ModbusRTU = require("modbus-serial");

const SIZE = 1000;
const coils = new Array(SIZE).fill(false);
const discretes = Array.from({ length: SIZE }, (_, i) => i % 3 === 0);
const holding = new Array(SIZE).fill(0);
const inputs = Array.from({ length: SIZE }, (_, i) => (i * 7) & 0xffff);

function check(addr) {
  if (addr < 0 || addr >= SIZE) {
    const e = new Error("illegal data address");
    e.modbusErrorCode = 0x02;
    throw e;
  }
}

const vector = {
  getCoil: (addr) => { check(addr); return coils[addr]; },
  getDiscreteInput: (addr) => { check(addr); return discretes[addr]; },
  getHoldingRegister: (addr) => { check(addr); return holding[addr]; },
  getInputRegister: (addr) => { check(addr); return inputs[addr]; },
  setCoil: (addr, value) => { check(addr); coils[addr] = value; },
  setRegister: (addr, value) => { check(addr); holding[addr] = value; },
};

// ServerTCP reads port 0 as "the default 502", so a free port is found first; when
// another program takes it meanwhile, the start is tried again on another.
function start(triesLeft) {
  const probe = net.createServer();
  probe.listen(0, "127.0.0.1", () => {
    const port = probe.address().port;
    probe.close(() => {
      const server = new ModbusRTU.ServerTCP(vector, { host: "127.0.0.1", port, unitID: 255 });
      server.on("initialized", () => process.stdout.write(`PORT ${port}\n`));
      server.on("serverError", (e) => {
        if (e && e.code === "EADDRINUSE" && triesLeft > 1) return start(triesLeft - 1);
        console.error(e);
        process.exit(1);
      });
      server.on("socketError", () => {});
    });
  });
}
start(5);
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 60000).unref();
