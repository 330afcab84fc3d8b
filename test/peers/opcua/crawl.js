// Walks a whole server as a generic client does: from Root (i=84) it browses every node
// forward over every reference type, follows each reference's target, reference type and
// type definition and each variable's DataType, and reads the attributes every node has.
// Prints one JSON line: the nodes it met and the problems found.
//   node crawl.js <endpoint>
// Security None, anonymous. The client's certificate lives in KEL_PKI (or ./pki).
"use strict";
const path = require("path");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, BrowseDirection, NodeClass,
  resolveNodeId,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const kMaxNodes = 5000; // a server that never ends is a problem of its own
const HasSubtype = "ns=0;i=45", HasTypeDefinition = "ns=0;i=40";
// The roots of the four type trees: the only types no HasSubtype points to.
const typeRoots = new Set(["ns=0;i=58", "ns=0;i=62", "ns=0;i=24", "ns=0;i=31"]);
const typeClasses = new Set([NodeClass.ObjectType, NodeClass.VariableType, NodeClass.ReferenceType, NodeClass.DataType]);

function out(o) { process.stdout.write(JSON.stringify(o) + "\n"); }

async function main() {
  const [endpoint] = process.argv.slice(2);
  const pki = process.env.KEL_PKI || path.join(__dirname, "pki");
  const client = OPCUAClient.create({
    applicationName: "kel-peer-crawler",
    applicationUri: "urn:kel:peer:crawler",
    securityPolicy: SecurityPolicy.None,
    securityMode: MessageSecurityMode.None,
    endpointMustExist: false,
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true }),
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
  });
  await client.connect(endpoint);
  const session = await client.createSession();

  const problems = [];
  const seen = new Map(); // node id text -> { via: Set of reference type texts }
  const queue = [];
  const visit = (id, via) => {
    const key = resolveNodeId(id).toString();
    let n = seen.get(key);
    if (!n) {
      if (seen.size >= kMaxNodes) return;
      n = { via: new Set(), refNames: [] };
      seen.set(key, n);
      queue.push(key);
    }
    if (via) n.via.add(via);
    return n;
  };
  visit("ns=0;i=84", null);

  while (queue.length) {
    const id = queue.shift();
    const node = seen.get(id);
    const reads = [AttributeIds.NodeClass, AttributeIds.BrowseName, AttributeIds.DisplayName];
    const got = await session.read(reads.map((a) => ({ nodeId: id, attributeId: a })));
    got.forEach((d, i) => {
      if (d.statusCode.value !== 0)
        problems.push({ node: id, attribute: AttributeIds[reads[i]], status: d.statusCode.value >>> 0 });
    });
    if (got[0].statusCode.value !== 0) continue;
    const cls = got[0].value.value;
    node.cls = NodeClass[cls];
    node.name = got[1].value ? got[1].value.value.toString() : "";

    if (cls === NodeClass.Variable || cls === NodeClass.VariableType) {
      const dt = await session.read({ nodeId: id, attributeId: AttributeIds.DataType });
      if (dt.statusCode.value !== 0) problems.push({ node: id, attribute: "DataType", status: dt.statusCode.value >>> 0 });
      else visit(dt.value.value, "DataType");
    }
    if (typeClasses.has(cls)) {
      const ab = await session.read({ nodeId: id, attributeId: AttributeIds.IsAbstract });
      if (ab.statusCode.value !== 0) problems.push({ node: id, attribute: "IsAbstract", status: ab.statusCode.value >>> 0 });
      if (!typeRoots.has(id) && !node.via.has(HasSubtype)) node.needsParent = true;
    }

    let r = await session.browse({
      nodeId: id, browseDirection: BrowseDirection.Forward, referenceTypeId: "References",
      includeSubtypes: true, nodeClassMask: 0, resultMask: 63,
    });
    if (r.statusCode.value !== 0) {
      problems.push({ node: id, browse: r.statusCode.value >>> 0 });
      continue;
    }
    const refs = [...r.references];
    for (let pages = 0; r.continuationPoint && r.continuationPoint.length && pages < 100; ++pages) {
      r = await session.browseNext(r.continuationPoint, false);
      refs.push(...r.references);
    }
    let typed = false;
    for (const x of refs) {
      const type = x.referenceTypeId.toString();
      visit(x.referenceTypeId, "ReferenceType");
      if (x.nodeId.serverIndex || x.nodeId.namespaceUri) continue; // another server's node
      const target = visit(x.nodeId, type);
      if (target) target.refNames.push({ from: id, name: x.browseName.toString() });
      if (type === HasTypeDefinition) typed = true;
      if (x.typeDefinition && !x.typeDefinition.isEmpty()) visit(x.typeDefinition, "TypeDefinition");
    }
    if ((cls === NodeClass.Object || cls === NodeClass.Variable) && !typed)
      problems.push({ node: id, missing: "HasTypeDefinition" });
  }

  for (const [id, n] of seen) {
    // A type reached first through a type definition, whose parent link came later.
    if (n.needsParent && !n.via.has(HasSubtype)) problems.push({ node: id, missing: "HasSubtype from its parent" });
    for (const ref of n.refNames)
      if (n.name !== undefined && ref.name !== n.name)
        problems.push({ node: id, from: ref.from, reference: ref.name, browseName: n.name });
  }
  const nodes = {};
  for (const [id, n] of seen) nodes[id] = { cls: n.cls || null, name: n.name || null };
  out({ step: "crawl", count: seen.size, complete: seen.size < kMaxNodes, nodes, problems });
  await session.close();
  await client.disconnect();
}

main().catch((e) => { out({ step: "crawl", error: String(e.message || e) }); process.exit(3); });
