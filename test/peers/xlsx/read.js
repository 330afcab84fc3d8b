// Reads a workbook and prints, as one JSON line, its sheet names and for every sheet its
// cells: reference -> [value, number format].
// usage: node read.js FILE.xlsx
const XLSX = require("xlsx");

const wb = XLSX.readFile(process.argv[2], { cellNF: true });
const out = { sheets: wb.SheetNames, cells: {} };
for (const name of wb.SheetNames) {
  const ws = wb.Sheets[name];
  const cells = {};
  for (const ref of Object.keys(ws)) {
    if (ref.startsWith("!")) continue;
    cells[ref] = [ws[ref].v, ws[ref].z || null];
  }
  out.cells[name] = cells;
}
console.log(JSON.stringify(out));
