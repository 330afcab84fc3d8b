// An independent OPC UA client for the interop tests: connects with the given policy
// and mode, runs the steps named on the command line and prints one JSON line each.
//   node client.js <endpoint> <policy> <mode> <step>...
// steps: browse:<nodeId>  read:<nodeId>  write:<nodeId>=<Type>:<value>
//        subscribe:<nodeId>:<count>  history:<nodeId>:<startMs>:<endMs>
// policy: None or Basic256Sha256; mode: None, Sign or SignAndEncrypt. The client's
// certificate lives in ./pki unless KEL_PKI names another folder.
"use strict";
const path = require("path");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType,
  ClientSubscription, ClientMonitoredItem, TimestampsToReturn, BrowseDirection,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function out(o) { process.stdout.write(JSON.stringify(o) + "\n"); }

function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === "bigint") return v.toString();
  if (Array.isArray(v)) return v.map(plain);
  if (v instanceof Date) return v.toISOString();
  if (typeof v === "object" && typeof v.toString === "function" && v.constructor && v.constructor.name !== "Object") return v.toString();
  return v;
}

function dv(d) {
  return {
    status: d.statusCode.value >>> 0,
    type: d.value ? DataType[d.value.dataType] : null,
    value: d.value ? plain(d.value.value) : null,
    source: d.sourceTimestamp ? d.sourceTimestamp.getTime() : null,
  };
}

async function main() {
  const [endpoint, policy, mode, ...steps] = process.argv.slice(2);
  const pki = process.env.KEL_PKI || path.join(__dirname, "pki");
  const clientCertificateManager = new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
  const client = OPCUAClient.create({
    applicationName: "kel-peer-client",
    applicationUri: "urn:kel:peer:client",
    securityPolicy: SecurityPolicy[policy],
    securityMode: MessageSecurityMode[mode],
    endpointMustExist: false,
    clientCertificateManager,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
  });
  try {
    await client.connect(endpoint);
  } catch (e) {
    out({ step: "connect", error: String(e.message || e) });
    process.exit(2);
  }
  let session;
  try {
    session = await client.createSession();
  } catch (e) {
    out({ step: "session", error: String(e.message || e) });
    await client.disconnect();
    process.exit(2);
  }
  out({ step: "connect", ok: true });
  for (const s of steps) {
    const [verb, ...rest] = s.split(":");
    const arg = rest.join(":");
    try {
      if (verb === "browse" || verb === "browsevar" || verb === "browseinv") {
        const r = await session.browse({
          nodeId: arg, browseDirection: verb === "browseinv" ? BrowseDirection.Inverse : BrowseDirection.Forward,
          referenceTypeId: "HierarchicalReferences", includeSubtypes: true,
          nodeClassMask: verb === "browsevar" ? 2 : 0, resultMask: 63,
        });
        out({ step: s, status: r.statusCode.value >>> 0,
              refs: r.references.map((x) => ({ id: x.nodeId.toString(), name: x.browseName.name, cls: x.nodeClass })) });
      } else if (verb === "read") {
        const d = await session.read({ nodeId: arg, attributeId: AttributeIds.Value });
        out({ step: s, ...dv(d) });
      } else if (verb === "write") {
        const eq = arg.lastIndexOf("=");
        const node = arg.slice(0, eq);
        const [type, value] = arg.slice(eq + 1).split(":");
        const v = type === "Boolean" ? value === "true" : type === "String" ? value : Number(value);
        const st = await session.write({ nodeId: node, attributeId: AttributeIds.Value, value: { value: { dataType: DataType[type], value: v } } });
        out({ step: s, status: st.value >>> 0 });
      } else if (verb === "subscribe") {
        const [node, count] = [rest.slice(0, -1).join(":"), Number(rest[rest.length - 1])];
        const sub = ClientSubscription.create(session, {
          requestedPublishingInterval: 200, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
          maxNotificationsPerPublish: 1000, publishingEnabled: true, priority: 0,
        });
        const item = ClientMonitoredItem.create(sub, { nodeId: node, attributeId: AttributeIds.Value },
          { samplingInterval: 100, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
        let n = 0;
        await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error("no notification in time")), 10000);
          item.on("changed", (d) => {
            out({ step: s, n: ++n, ...dv(d) });
            if (n >= count) { clearTimeout(timer); resolve(); }
          });
        });
        await sub.terminate();
      } else if (verb === "history") {
        const [node, start, end] = [rest.slice(0, -2).join(":"), Number(rest[rest.length - 2]), Number(rest[rest.length - 1])];
        const r = await session.readHistoryValue(node, new Date(start), new Date(end));
        out({ step: s, status: r.statusCode.value >>> 0,
              values: (r.historyData && r.historyData.dataValues || []).map(dv) });
      } else {
        out({ step: s, error: "unknown step" });
      }
    } catch (e) {
      out({ step: s, error: String(e.message || e) });
    }
  }
  await session.close();
  await client.disconnect();
}

main().catch((e) => { out({ error: String(e.message || e) }); process.exit(3); });
