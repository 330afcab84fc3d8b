// Drives amsbench as a direct ADS client (no router registration) and prints what it
// read as JSON lines. Handles are fetched with the raw read-write call on 0xF003,
// because the library's own handle helper expects a longer reply than a bare handle.
// Usage: node amsbench_client.js HOST PORT
'use strict';
const { Client } = require('ads-client');

const [host, port] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

async function handle(client, name) {
  const b = await client.readWriteRaw(0xF003, 0, 4, Buffer.from(name + '\0', 'latin1'));
  return b.readUInt32LE(0);
}

async function main() {
  const client = new Client({
    rawClient: true,
    targetAmsNetId: '127.0.0.1.1.1',
    targetAdsPort: 851,
    localAmsNetId: '127.0.0.1.1.20',
    localAdsPort: 32900,
    routerAddress: host,
    routerTcpPort: Number(port),
    autoReconnect: false,
    hideConsoleWarnings: true,
    timeoutDelay: 2000,
  });
  await client.connect();
  const setpoint = await handle(client, 'MAIN.setpoint');
  const program = await handle(client, 'MAIN.program');
  out({ read: 'MAIN.setpoint', hex: (await client.readRaw(0xF005, setpoint, 2)).toString('hex') });
  out({ read: 'MAIN.program', hex: (await client.readRaw(0xF005, program, 17)).toString('hex') });

  const value = Buffer.alloc(2);
  value.writeInt16LE(4321);
  await client.writeRaw(0xF005, setpoint, value);
  out({ wrote: 'MAIN.setpoint', value: 4321 });

  const results = await client.readRawMulti([
    { indexGroup: 0xF005, indexOffset: setpoint, size: 2 },
    { indexGroup: 0xF005, indexOffset: 0x7FFFFFFF, size: 4 },
  ]);
  out({
    sum: results.map((r) => ({
      success: r.success,
      errorCode: r.errorCode ?? 0,
      hex: r.value ? r.value.toString('hex') : null,
    })),
  });
  // The same sum read by the raw call, to see the whole reply: two results, then the
  // blocks of 2 and 4 bytes.
  const req = Buffer.alloc(24);
  [0xF005, setpoint, 2, 0xF005, 0x7FFFFFFF, 4].forEach((v, i) => req.writeUInt32LE(v, 4 * i));
  out({ sumRaw: (await client.readWriteRaw(0xF080, 2, 14, req)).toString('hex') });
  await client.disconnect();
}

main().catch((e) => {
  out({ error: String(e && e.message ? e.message : e) });
  process.exit(1);
});
