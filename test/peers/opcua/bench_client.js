// node-opcua-client subscribed to N variables of the values server's bench mode for a
// given time, with the plant driver's subscription parameters; prints one JSON line:
// the notifications received and this process's CPU time in microseconds.
//   node bench_client.js <endpoint> <N> <seconds>
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, ClientSubscription,
        ClientMonitoredItemGroup, TimestampsToReturn } = require("node-opcua-client");

async function main() {
  const [endpoint, n, seconds] = process.argv.slice(2);
  const client = OPCUAClient.create({ securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: 6000000 });
  await client.connect(endpoint);
  const session = await client.createSession();
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 500, requestedLifetimeCount: 10000, requestedMaxKeepAliveCount: 3000,
    maxNotificationsPerPublish: 10000, publishingEnabled: true, priority: 0 });
  const items = [];
  for (let i = 0; i < Number(n); i++) items.push({ nodeId: "ns=1;s=Bench.V" + i, attributeId: AttributeIds.Value });
  let count = 0;
  const start = process.cpuUsage();
  const group = ClientMonitoredItemGroup.create(sub, items,
    { samplingInterval: 0, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Neither);
  group.on("changed", () => { count++; });
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const cpu = process.cpuUsage(start);
  process.stdout.write(JSON.stringify({ notifications: count, cpuMicros: cpu.user + cpu.system }) + "\n");
  await sub.terminate();
  await session.close();
  await client.disconnect();
}

main().catch((e) => { process.stdout.write(JSON.stringify({ error: String(e.message || e) }) + "\n"); process.exit(1); });
