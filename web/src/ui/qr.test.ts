// The encoder is checked by reading its matrices back the way a scanner does: format
// information, unmasking, the zigzag order, de-interleaving, the Reed-Solomon syndromes
// and the byte-mode segment; plus the fixed values of the standard's tables.
import { describe, expect, it } from 'vitest';
import {
  alignmentPositions,
  blockCount,
  dataCodewords,
  dataOrder,
  eccPerBlock,
  encodeQR,
  formatBits,
  formatPositions,
  functionModules,
  gfMul,
  maskAt,
  totalCodewords,
  versionBits,
  type QR,
} from './qr';

function gfPow(e: number): number {
  let r = 1;
  for (let i = 0; i < e; i++) r = gfMul(r, 2);
  return r;
}

// The codeword polynomial evaluated at α^i, Horner's rule; 0 for every i < ecc in a
// correct block.
function syndrome(block: number[], i: number): number {
  const x = gfPow(i);
  let s = 0;
  for (const c of block) s = gfMul(s, x) ^ c;
  return s;
}

function read(qr: QR): string {
  const n = qr.size;
  const v = qr.version;
  const m = qr.modules;
  const { first, second } = formatPositions(n);
  const bitsOf = (pos: [number, number][]) => pos.reduce((acc, [x, y], i) => acc | ((m[y][x] ? 1 : 0) << i), 0);
  const fmt = bitsOf(first);
  expect(bitsOf(second)).toBe(fmt);
  const mask = [...Array(8).keys()].find((k) => formatBits(k) === fmt);
  expect(mask).toBe(qr.mask);
  expect(m[n - 8][8]).toBe(true);

  const order = dataOrder(n, functionModules(v));
  const raw: number[] = [];
  order.forEach(([x, y], i) => {
    if (i >= totalCodewords(v) * 8) return;
    const b = m[y][x] !== maskAt(mask!, x, y) ? 1 : 0;
    raw[i >>> 3] = ((raw[i >>> 3] ?? 0) << 1) | b;
  });

  const nb = blockCount(v);
  const ecc = eccPerBlock(v);
  const total = totalCodewords(v);
  const shortLen = Math.floor(total / nb) - ecc;
  const numShort = nb - (total % nb);
  const blocks: number[][] = Array.from({ length: nb }, () => []);
  let k = 0;
  for (let i = 0; i <= shortLen; i++)
    for (let b = 0; b < nb; b++) if (i < shortLen || b >= numShort) blocks[b].push(raw[k++]);
  for (let i = 0; i < ecc; i++) for (let b = 0; b < nb; b++) blocks[b].push(raw[k++]);
  expect(k).toBe(total);
  for (const b of blocks) for (let i = 0; i < ecc; i++) expect(syndrome(b, i)).toBe(0);

  const data = blocks.flatMap((b) => b.slice(0, b.length - ecc));
  expect(data.length).toBe(dataCodewords(v));
  let pos = 0;
  const take = (len: number) => {
    let out = 0;
    for (let i = 0; i < len; i++, pos++) out = (out << 1) | ((data[pos >>> 3] >>> (7 - (pos & 7))) & 1);
    return out;
  };
  expect(take(4)).toBe(0b0100);
  const count = take(v <= 9 ? 8 : 16);
  const bytes = Uint8Array.from({ length: count }, () => take(8));
  return new TextDecoder().decode(bytes);
}

describe('QR code', () => {
  it('matches the standard tables', () => {
    expect(formatBits(0).toString(2).padStart(15, '0')).toBe('101010000010010');
    expect(formatBits(5).toString(2).padStart(15, '0')).toBe('100000011001110');
    expect(versionBits(7).toString(2).padStart(18, '0')).toBe('000111110010010100');
    expect([1, 2, 5, 7, 10].map(totalCodewords)).toEqual([26, 44, 134, 196, 346]);
    expect([1, 2, 5, 7, 10].map(dataCodewords)).toEqual([16, 28, 86, 124, 216]);
    expect(alignmentPositions(7)).toEqual([6, 22, 38]);
    expect(alignmentPositions(14)).toEqual([6, 26, 46, 66]);
  });

  it('reads back what it was given, at every size an address needs', () => {
    const texts = [
      'hi',
      'otpauth://totp/Kelvanor:admin?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Kelvanor',
      'otpauth://totp/Kelvanor:a.very-long_user.name?secret=' + 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'.repeat(3) + '&issuer=Kelvanor&algorithm=SHA1&digits=6&period=30',
      'Zürich ✓ ' + 'x'.repeat(300),
    ];
    const versions = new Set<number>();
    for (const t of texts) {
      const qr = encodeQR(t);
      versions.add(qr.version);
      expect(qr.modules.length).toBe(qr.size);
      expect(read(qr)).toBe(t);
    }
    // Small and large versions, with and without version information and several blocks.
    expect([...versions].some((v) => v < 7)).toBe(true);
    expect([...versions].some((v) => v >= 10)).toBe(true);
  });

  it('refuses a text beyond its largest version', () => {
    expect(() => encodeQR('x'.repeat(700))).toThrow();
  });
});
