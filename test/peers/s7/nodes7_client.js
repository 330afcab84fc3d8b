// A client from the npm package nodes7, for rackbench's interop tests:
//   node nodes7_client.js <port> [setpoint]
// connects to 127.0.0.1:<port> with rack 0 and slot 1, reads the setpoint DBW8, the
// running bit DBX6.0 and the program STRING[16] at DBB20, prints them as one JSON line,
// writes the setpoint when one is given (then prints "WROTE"), and exits; 10 s at most.
"use strict";
const NodeS7 = require("nodes7");

const port = Number(process.argv[2]);
const setpoint = process.argv[3];
const conn = new NodeS7({ silent: true });
const tags = { setpoint: "DB1,INT8", running: "DB1,X6.0", program: "DB1,S20.16" };
setTimeout(() => {
  console.error("timed out");
  process.exit(1);
}, 10000);

conn.initiateConnection({ port, host: "127.0.0.1", rack: 0, slot: 1, timeout: 5000 }, (err) => {
  if (err) {
    console.error("connect failed", err);
    process.exit(1);
  }
  conn.setTranslationCB((t) => tags[t]);
  conn.addItems(Object.keys(tags));
  conn.readAllItems((bad, values) => {
    if (bad) {
      console.error("read failed");
      process.exit(1);
    }
    const { setpoint: sp, running, program } = values;
    process.stdout.write(JSON.stringify({ setpoint: sp, running, program }) + "\n");
    if (setpoint === undefined) process.exit(0);
    conn.writeItems("setpoint", Number(setpoint), (badWrite) => {
      if (badWrite) {
        console.error("write failed");
        process.exit(1);
      }
      process.stdout.write("WROTE\n");
      process.exit(0);
    });
  });
});
