// Writes a small workbook the way a spreadsheet program would: shared strings for the
// texts and a date cell stored as a serial day number with a date format.
// usage: node write.js FILE.xlsx
const XLSX = require("xlsx");

const ws = XLSX.utils.aoa_to_sheet(
  [
    ["Code", "Made on", "Count", "Note"],
    ["A-1", new Date(Date.UTC(2026, 2, 5, 12, 0, 0)), 3, "first, with a comma"],
    ["B-2", new Date(Date.UTC(2026, 2, 6, 0, 0, 0)), 4.5, "Grüße"],
  ],
  { cellDates: false, UTC: true }
);
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Checks");
XLSX.writeFile(wb, process.argv[2], { bookSST: true });
