// A client from the npm package omron-fins over FINS/TCP, for framebench's interop test:
//   node framebench_client.js <port> [setpoint]
// connects to 127.0.0.1:<port>, reads the setpoint D10 and the three program words
// D20-D22, prints them as one JSON line, writes the setpoint when one is given (then
// prints {"wrote": n}), and exits; 10 s at most.
"use strict";
const fins = require("omron-fins");

const port = Number(process.argv[2]);
const setpoint = process.argv[3];
const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
setTimeout(() => fail("timed out"), 10000);

const client = fins.FinsClient(port, "127.0.0.1", { protocol: "tcp", timeout: 5000 });
client.on("error", (err) => fail("error: " + err));
// The client counts as connected only after its "open" handlers ran.
client.on("open", () => setImmediate(readAndWrite));
function readAndWrite() {
  client.read("D10", 1, (err, sp) => {
    if (err || sp.error) return fail("read D10 failed: " + (err || sp.response.endCodeDescription));
    client.read("D20", 3, (err2, prog) => {
      if (err2 || prog.error) return fail("read D20 failed");
      print({ setpoint: sp.response.values[0], program: prog.response.values });
      if (setpoint === undefined) process.exit(0);
      client.write("D10", [Number(setpoint)], (err3, w) => {
        if (err3 || w.error) return fail("write failed");
        print({ wrote: Number(setpoint) });
        process.exit(0);
      });
    });
  });
}
