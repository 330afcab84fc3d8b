// An S7 server from the npm package node-snap7, for our S7 client's interop tests.
// Listens on 127.0.0.1 at a free high port, prints "PORT <n>", serves DB1 laid out as
// rackbench's (40 bytes: DBX6.0 on, DBW8 = 1500, STRING[16] "PRG-0001" at DBB20) and
// nothing else, and exits when stdin closes or after 60 s.
"use strict";
const net = require("net");
const snap7 = require("node-snap7");

const db1 = Buffer.alloc(40);
db1[6] = 0x01;
db1.writeInt16BE(1500, 8);
db1[20] = 16;
db1[21] = 8;
db1.write("PRG-0001", 22, "latin1");

// The server takes its port as a parameter, so a free one is found first; when another
// program takes it meanwhile, the start is tried again on another.
function start(triesLeft) {
  const probe = net.createServer();
  probe.listen(0, "127.0.0.1", () => {
    const port = probe.address().port;
    probe.close(() => {
      const server = new snap7.S7Server();
      server.SetParam(server.LocalPort, port);
      server.RegisterArea(server.srvAreaDB, 1, db1);
      if (!server.StartTo("127.0.0.1")) {
        if (triesLeft > 1) return start(triesLeft - 1);
        console.error("start failed");
        process.exit(1);
      }
      process.stdout.write(`PORT ${port}\n`);
      const stop = () => {
        server.Stop();
        process.exit(0);
      };
      process.stdin.on("end", stop);
      process.stdin.on("close", stop);
      process.stdin.resume();
      setTimeout(stop, 60000);
    });
  });
}
start(5);
