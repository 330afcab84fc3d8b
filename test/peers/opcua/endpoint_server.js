// An OPC UA server on 127.0.0.1 for the endpoint probe's interop test:
//   node endpoint_server.js <port> <application name> <pki folder>
// Prints "ready" once it listens; stops when standard input closes.
"use strict";
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { SecurityPolicy, MessageSecurityMode } = require("node-opcua-secure-channel");

async function main() {
  const [port, name, pki] = process.argv.slice(2);
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pki, "server"),
  });
  const server = new OPCUAServer({
    port: Number(port),
    hostname: "127.0.0.1",
    serverCertificateManager,
    securityPolicies: [SecurityPolicy.None],
    securityModes: [MessageSecurityMode.None],
    serverInfo: { applicationName: { text: name, locale: "en" } },
    buildInfo: { productName: name },
  });
  await server.initialize();
  await server.start();
  process.stdout.write("ready\n");
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await server.shutdown(0);
    process.exit(0);
  });
}

main().catch((e) => {
  process.stdout.write("error " + e.message + "\n");
  process.exit(1);
});
