// A static table laid out on screen as the PDF lays it out: the grid's size, the visible
// columns with their relative widths, and each cell's look from its own settings over
// the table's defaults. The cell texts come from the server.
import { cellsOf, colName, gridSize, type StaticCell } from './StaticEditor';

type Props = Record<string, unknown>;

export interface StaticLook {
  bold: boolean;
  italic: boolean;
  align: 'left' | 'center' | 'right';
  sizePx: number;
  color: string;
  bg: string | null;
  font: 'mono' | 'serif' | 'sans';
  wrap: boolean;
}

export interface StaticLayout {
  columns: { index: number; letter: string; percent: number }[];
  rows: { key: string; look: StaticLook }[][];
}

interface FullCell extends StaticCell {
  italic?: boolean;
  size?: number;
  color?: string;
  bg?: string;
  font?: string;
  wrap?: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const bool = (v: unknown) => (typeof v === 'boolean' ? v : undefined);

// Six or three hexadecimal digits, optionally after "#"; anything else does not read.
export function cssColour(text: string): string | null {
  const t = text.trim().replace(/^#/, '');
  if (/^[0-9a-f]{6}$/i.test(t)) return `#${t}`;
  if (/^[0-9a-f]{3}$/i.test(t)) return `#${[...t].map((c) => c + c).join('')}`;
  return null;
}

const alignOf = (a: string): StaticLook['align'] => (a === 'left' ? 'left' : a === 'right' ? 'right' : 'center');
const fontOf = (f: string): StaticLook['font'] => (f === 'mono' ? 'mono' : f === 'serif' ? 'serif' : 'sans');

export function staticLayout(props: Props): StaticLayout {
  const [nr, nc] = gridSize(props);
  const hidden = new Set(Array.isArray(props.hiddenCols) ? props.hiddenCols.filter((x): x is number => typeof x === 'number') : []);
  const widths = Array.isArray(props.colWidths) ? props.colWidths : [];
  const visible: { index: number; weight: number }[] = [];
  for (let i = 0; i < nc; i++) {
    if (hidden.has(i)) continue;
    const w = widths[i];
    visible.push({ index: i, weight: typeof w === 'number' && w > 0 ? w : 1 });
  }
  const sum = visible.reduce((s, c) => s + c.weight, 0);
  if (visible.length === 0 || !(sum > 0)) return { columns: [], rows: [] };
  const cells = cellsOf(props) as Record<string, FullCell>;
  const tBold = bool(props.bold);
  const tSize = typeof props.textSize === 'number' && props.textSize > 0 ? props.textSize : 12; // 9 pt
  const tWrap = bool(props.wrap);
  const rows = Array.from({ length: nr }, (_, r) =>
    visible.map(({ index }) => {
      const key = `${colName(index)}${r + 1}`;
      const c: FullCell = cells[key] ?? {};
      const look: StaticLook = {
        bold: (bool(c.bold) ?? tBold) === true,
        italic: c.italic === true,
        align: alignOf(str(c.align) || str(props.align)),
        sizePx: typeof c.size === 'number' && c.size > 0 ? c.size : tSize,
        color: cssColour(str(c.color) || str(props.color)) ?? '#111111',
        bg: cssColour(str(c.bg)),
        font: fontOf(str(c.font) || str(props.font)),
        wrap: bool(c.wrap) ?? tWrap ?? true,
      };
      return { key, look };
    }),
  );
  return { columns: visible.map((c) => ({ index: c.index, letter: colName(c.index), percent: (c.weight / sum) * 100 })), rows };
}

// A logged number as the PDF's row table prints it: with decimals, a fraction gets
// exactly that many places and a whole number stays whole; without, at most two places.
export function rowNumber(v: number, decimals: number | undefined): string {
  if (Number.isNaN(v)) return 'NaN';
  if (!Number.isFinite(v)) return v > 0 ? '+Inf' : '-Inf';
  const d = decimals === undefined ? 2 : Math.min(10, Math.max(0, Math.trunc(decimals)));
  if (decimals !== undefined && Math.trunc(v) !== v) return v.toFixed(d);
  const r = Math.round(Math.abs(v) * 10 ** d + 1e-9) / 10 ** d;
  return String(v < 0 && r !== 0 ? -r : r);
}

// The most rows the row table reads: 1 to 1000, anything else 500.
export function rowLimitOf(props: Props): number {
  const n = props.rowLimit;
  return typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 1000 ? n : 500;
}
