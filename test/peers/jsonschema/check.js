// Validates every "<n>.page.json" / "<n>.symbol.json" of a folder with ajv (draft
// 2020-12) against the page and symbol schemas; prints "<file> pass|fail" per file.
// usage: node check.js SCHEMA_DIR DOC_DIR
const fs = require("fs");
const path = require("path");
const Ajv2020 = require("ajv/dist/2020");

const [schemaDir, docDir] = process.argv.slice(2);
const base = "https://kelvanor.invalid/schemas/";
const ajv = new Ajv2020({ strict: false, allErrors: false });
for (const name of ["page.v1.schema.json", "symbol.v1.schema.json"]) {
  ajv.addSchema(JSON.parse(fs.readFileSync(path.join(schemaDir, name), "utf8")), base + name);
}
const page = ajv.getSchema(base + "page.v1.schema.json");
const symbol = ajv.getSchema(base + "symbol.v1.schema.json");
for (const file of fs.readdirSync(docDir).sort()) {
  try {
    const doc = JSON.parse(fs.readFileSync(path.join(docDir, file), "utf8"));
    const check = file.endsWith(".symbol.json") ? symbol : page;
    console.log(file + " " + (check(doc) ? "pass" : "fail"));
  } catch (e) {
    console.log("error " + file + ": " + e.message);
  }
}
