// An OPC UA server on 127.0.0.1 for the driver's connection tests:
//   node secure_server.js <port> <pki folder> <accept|refuse> <user> <password>
// Offers None plus Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss in
// Sign and SignAndEncrypt, anonymous access and the one user. "refuse" rejects client
// certificates it does not know. Prints "thumbprint <SHA-1 hex>" and "ready"; stops
// when standard input closes.
"use strict";
const crypto = require("crypto");
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { SecurityPolicy, MessageSecurityMode } = require("node-opcua-secure-channel");

async function main() {
  const [port, pki, accept, user, password] = process.argv.slice(2);
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: accept === "accept",
    rootFolder: path.join(pki, "server"),
  });
  const server = new OPCUAServer({
    port: Number(port),
    hostname: "127.0.0.1",
    serverCertificateManager,
    securityPolicies: [
      SecurityPolicy.None,
      SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep,
      SecurityPolicy.Aes256_Sha256_RsaPss,
    ],
    securityModes: [
      MessageSecurityMode.None,
      MessageSecurityMode.Sign,
      MessageSecurityMode.SignAndEncrypt,
    ],
    allowAnonymous: true,
    userManager: {
      isValidUser: (u, p) => u === user && p === password,
    },
    serverInfo: { applicationName: { text: "secure peer", locale: "en" } },
  });
  await server.initialize();
  await server.start();
  const der = server.getCertificate();
  const sha1 = crypto.createHash("sha1").update(der).digest("hex").toUpperCase();
  process.stdout.write("thumbprint " + sha1 + "\n");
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
