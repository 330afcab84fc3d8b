// Big tables draw only the rows near the screen: the rows above and below become two
// spacer rows of the same height, so the page's length and scroll bar stay as they are.
// Rows are taken to be as high as the drawn rows are on average. Where nothing can be measured
// (no layout, a hidden table) every row is drawn.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';

// Rows drawn before the first measurement, and beyond each edge of the screen.
const FIRST_ROWS = 60;
const OVERSCAN = 15;
// Small tables are drawn whole.
export const WINDOW_FROM = 150;

export interface RowWindow {
  start: number;
  end: number; // exclusive
}

// The rows a viewport of the given height shows when row 0 starts at `top` (both in
// pixels, `top` relative to the viewport's top edge), widened by the overscan.
export function windowOf(count: number, rowHeight: number, top: number, viewport: number, overscan = OVERSCAN): RowWindow {
  if (count < WINDOW_FROM || !(rowHeight > 0) || !(viewport > 0) || !Number.isFinite(top)) return { start: 0, end: count };
  const first = Math.floor(-top / rowHeight) - overscan;
  const last = Math.ceil((viewport - top) / rowHeight) + overscan;
  const start = Math.min(Math.max(0, first), count);
  const end = Math.max(start, Math.min(count, last));
  return { start, end };
}

export interface WindowedRows<T extends HTMLElement> {
  ref: RefObject<T | null>;
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
  rowHeight: number; // 0 until measured
}

// For a tbody of `count` rows: which to draw and the spacers' heights. Spacer rows carry
// data-spacer so that they are not measured as rows.
export function useWindowedRows<T extends HTMLElement = HTMLTableSectionElement>(count: number): WindowedRows<T> {
  const ref = useRef<T | null>(null);
  const rowHeight = useRef(0);
  const [win, setWin] = useState<RowWindow>(() => ({ start: 0, end: Math.min(count, count < WINDOW_FROM ? count : FIRST_ROWS) }));

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      // The mean height of the drawn rows: rows that wrap a long text are taller.
      let sum = 0;
      let n = 0;
      for (const row of el.querySelectorAll<HTMLElement>(':scope > tr:not([data-spacer])')) {
        sum += row.offsetHeight;
        n++;
      }
      if (sum > 0) rowHeight.current = sum / n;
      const next = windowOf(count, rowHeight.current, el.getBoundingClientRect().top, window.innerHeight);
      setWin((w) => (w.start === next.start && w.end === next.end ? w : next));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    // Capture: a scrolling box inside the page moves the rows too.
    window.addEventListener('scroll', later, { capture: true, passive: true });
    window.addEventListener('resize', later);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('scroll', later, { capture: true });
      window.removeEventListener('resize', later);
    };
  }, [count]);

  const start = Math.min(win.start, count);
  const end = Math.min(win.end, count);
  const h = rowHeight.current;
  return { ref, start, end, padTop: start * h, padBottom: (count - end) * h, rowHeight: h };
}

export function SpacerRow({ height, columns }: { height: number; columns: number }) {
  if (height <= 0) return null;
  return (
    <tr data-spacer="" aria-hidden="true" className="row-spacer">
      <td colSpan={columns} style={{ height, padding: 0, border: 0 }} />
    </tr>
  );
}

// A tbody that draws only its rows near the screen. `jump` scrolls the page to a row (a
// new `seq` jumps again to the same row), so that a row outside the window can be shown.
export function WindowedTbody({ count, columns, row, jump }: { count: number; columns: number; row: (i: number) => ReactNode; jump?: { row: number; seq: number } | null }) {
  const w = useWindowedRows(count);
  const { ref, rowHeight } = w;
  useEffect(() => {
    const el = ref.current;
    if (!jump || !el || jump.row < 0 || jump.row >= count) return;
    const top = el.getBoundingClientRect().top + window.scrollY + jump.row * rowHeight;
    window.scrollTo({ top: Math.max(0, top - window.innerHeight / 3) });
  }, [jump, count, ref, rowHeight]);
  const rows: ReactNode[] = [];
  for (let i = w.start; i < w.end; i++) rows.push(row(i));
  return (
    <tbody ref={ref}>
      <SpacerRow height={w.padTop} columns={columns} />
      {rows}
      <SpacerRow height={w.padBottom} columns={columns} />
    </tbody>
  );
}
