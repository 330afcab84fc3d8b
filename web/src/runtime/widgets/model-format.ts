// Which 3D format a stored model is in. The server sends every model as a plain byte
// stream, so the client recognises it by content the way the upload check does.
export type ModelFormat = 'glb' | 'fbx' | '3ds' | 'stl' | 'dae' | 'obj';

export const MAX_MODEL_BYTES = 26_214_400;

function startsWith(b: Uint8Array, s: string, at = 0): boolean {
  if (b.length < at + s.length) return false;
  for (let i = 0; i < s.length; i++) if (b[at + i] !== s.charCodeAt(i)) return false;
  return true;
}

function u32(b: Uint8Array, at: number): number {
  return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 0x1000000;
}

function ascii(b: Uint8Array, n: number): string {
  let s = '';
  const end = Math.min(b.length, n);
  for (let i = 0; i < end; i++) s += String.fromCharCode(b[i]);
  return s;
}

export function modelFormat(b: Uint8Array): ModelFormat | null {
  if (b.length >= 12 && startsWith(b, 'glTF') && u32(b, 8) === b.length) return 'glb';
  if (startsWith(b, 'Kaydara FBX Binary')) return 'fbx';
  let i = 0;
  while (i < b.length && i < 4096 && (b[i] === 0x20 || b[i] === 0x09 || b[i] === 0x0d || b[i] === 0x0a || b[i] === 0xef || b[i] === 0xbb || b[i] === 0xbf)) i++;
  if (startsWith(b, '; FBX', i)) return 'fbx';
  if (b.length >= 84 && b.length === 84 + 50 * u32(b, 80)) return 'stl';
  const head = ascii(b, 4096);
  if (head.trim().startsWith('solid') && head.includes('facet')) return 'stl';
  if (head.includes('<COLLADA')) return 'dae';
  if (b.length >= 6 && b[0] === 0x4d && b[1] === 0x4d && u32(b, 2) <= b.length) return '3ds';
  const obj = ascii(b, 65536);
  if (obj.includes('\0')) return null;
  const lines = obj.split('\n').map((l) => l.trim());
  if (lines.some((l) => l.startsWith('v ')) && (lines.some((l) => l.startsWith('f ')) || b.length > 65536)) return 'obj';
  return null;
}
