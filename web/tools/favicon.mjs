// Draws public/favicon.png (the product mark: three level bars on a dark tile) with
// nothing but zlib, so the picture can be remade without an image editor.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const N = 64;
const px = Buffer.alloc(N * N * 4);

function inRoundRect(x, y, x0, y0, x1, y1, r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

// Four samples per pixel smooth the rounded edges.
function cover(fn, x, y) {
  let n = 0;
  for (const dx of [0.25, 0.75]) for (const dy of [0.25, 0.75]) if (fn(x + dx, y + dy)) n++;
  return n / 4;
}

const tile = [0x1b, 0x27, 0x33];
const bars = [
  { x0: 14, x1: 22, y0: 36, c: [0x5f, 0xb3, 0xf0] },
  { x0: 28, x1: 36, y0: 24, c: [0x5f, 0xb3, 0xf0] },
  { x0: 42, x1: 50, y0: 13, c: [0x4c, 0xc2, 0x7c] },
];

for (let y = 0; y < N; y++) {
  for (let x = 0; x < N; x++) {
    const i = (y * N + x) * 4;
    const a = cover((u, v) => inRoundRect(u, v, 1, 1, 63, 63, 13), x, y);
    let c = tile;
    for (const b of bars) {
      const k = cover((u, v) => inRoundRect(u, v, b.x0, b.y0, b.x1, 51, 2.5), x, y);
      if (k > 0) c = c.map((t, j) => Math.round(t * (1 - k) + b.c[j] * k));
    }
    px[i] = c[0];
    px[i + 1] = c[1];
    px[i + 2] = c[2];
    px[i + 3] = Math.round(a * 255);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(N, 0);
ihdr.writeUInt32BE(N, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const raw = Buffer.alloc(N * (N * 4 + 1));
for (let y = 0; y < N; y++) px.copy(raw, y * (N * 4 + 1) + 1, y * N * 4, (y + 1) * N * 4);
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/favicon.png', import.meta.url), png);
