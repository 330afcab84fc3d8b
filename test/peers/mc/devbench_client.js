// A client from the npm package mcprotocol in 3E binary frames, for devbench's interop
// test:
//   node devbench_client.js <port> [setpoint]
// connects to 127.0.0.1:<port>, reads the setpoint D10 and the three program words
// D20-D22, prints them as one JSON line, writes the setpoint when one is given (then
// prints {"wrote": n}), and exits; 10 s at most. The package's own log lines are muted
// so that standard output holds only the JSON lines.
"use strict";
const MC = require("mcprotocol");

const port = Number(process.argv[2]);
const setpoint = process.argv[3];
const write = process.stdout.write.bind(process.stdout);
console.log = () => {};
const print = (o) => write(JSON.stringify(o) + "\n");
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
setTimeout(() => fail("timed out"), 10000);

const tags = { setpoint: "D10", program: "D20,3" };
const conn = new MC();
conn.initiateConnection({ port, host: "127.0.0.1", ascii: false, frame: "3E" }, (err) => {
  if (err !== undefined) return fail("connect failed: " + err);
  conn.setTranslationCB((t) => tags[t]);
  conn.addItems(Object.keys(tags));
  conn.readAllItems((bad, values) => {
    if (bad) return fail("read failed");
    print({ setpoint: values.setpoint, program: values.program });
    if (setpoint === undefined) process.exit(0);
    // mcprotocol 0.1.2 checks a write reply for the 1E frame's subheader even in 3E mode,
    // so it calls every 3E write bad: the test judges the write by reading it back.
    conn.writeItems("setpoint", Number(setpoint), () => {
      print({ wrote: Number(setpoint) });
      process.exit(0);
    });
  });
});
