import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SpacerRow, useWindowedRows, windowOf, WINDOW_FROM, WindowedTbody } from './virtual';

describe('windowOf', () => {
  it('takes the rows on screen and the overscan, and every row where nothing is measured', () => {
    const cases: [string, Parameters<typeof windowOf>, { start: number; end: number }][] = [
      ['top of the table at the top of the screen', [1000, 20, 0, 400, 5], { start: 0, end: 25 }],
      ['table below the screen edge', [1000, 20, 600, 400, 5], { start: 0, end: 0 }],
      ['scrolled into the middle', [1000, 20, -10_000, 400, 5], { start: 495, end: 525 }],
      ['scrolled past the end', [1000, 20, -50_000, 400, 5], { start: 1000, end: 1000 }],
      ['a fraction of a row', [1000, 20, -30, 400, 0], { start: 1, end: 22 }],
      ['no row height (no layout)', [1000, 0, 0, 400, 5], { start: 0, end: 1000 }],
      ['no viewport', [1000, 20, 0, 0, 5], { start: 0, end: 1000 }],
      ['small table', [WINDOW_FROM - 1, 20, -1000, 400, 5], { start: 0, end: WINDOW_FROM - 1 }],
    ];
    for (const [name, args, want] of cases) expect(windowOf(...args), name).toEqual(want);
  });
});

function Table({ n }: { n: number }) {
  const w = useWindowedRows(n);
  return (
    <table>
      <tbody ref={w.ref}>
        <SpacerRow height={w.padTop} columns={1} />
        {Array.from({ length: w.end - w.start }, (_, j) => (
          <tr key={w.start + j} data-row={w.start + j}>
            <td>row {w.start + j}</td>
          </tr>
        ))}
        <SpacerRow height={w.padBottom} columns={1} />
      </tbody>
    </table>
  );
}

const drawn = (c: HTMLElement) => [...c.querySelectorAll('tr[data-row]')].map((r) => Number(r.getAttribute('data-row')));
const spacers = (c: HTMLElement) => [...c.querySelectorAll<HTMLElement>('tr[data-spacer] td')].map((td) => td.style.height);

describe('useWindowedRows', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('draws every row when the page has no layout', () => {
    const { container } = render(<Table n={1000} />);
    expect(drawn(container)).toHaveLength(1000);
    expect(spacers(container)).toEqual([]);
  });

  it('follows the scroll position with rows of the measured height', () => {
    let top = 0;
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.tagName === 'TR' ? 20 : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(() => ({ top }) as DOMRect);
    vi.stubGlobal('innerHeight', 400);
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => (cb(0), 1));

    const { container } = render(<Table n={1000} />);
    let rows = drawn(container);
    expect([rows[0], rows.at(-1)]).toEqual([0, 34]);
    expect(spacers(container)).toEqual([`${(1000 - 35) * 20}px`]);

    top = -10_000;
    act(() => void window.dispatchEvent(new Event('scroll')));
    rows = drawn(container);
    expect([rows[0], rows.at(-1)]).toEqual([485, 534]);
    // The spacers keep the table as long as all its rows.
    expect(spacers(container)).toEqual([`${485 * 20}px`, `${(1000 - 535) * 20}px`]);
  });

  it('scrolls the page to a row that is not drawn, again for each new jump', () => {
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.tagName === 'TR' ? 20 : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(() => ({ top: 100 }) as DOMRect);
    vi.stubGlobal('innerHeight', 300);
    vi.stubGlobal('scrollY', 0);
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => (cb(0), 1));
    const scrollTo = vi.fn();
    vi.stubGlobal('scrollTo', scrollTo);
    const row = (i: number) => (
      <tr key={i} data-row={i}>
        <td>{i}</td>
      </tr>
    );
    const table = (jump: { row: number; seq: number } | null) => (
      <table>
        <WindowedTbody count={1000} columns={1} row={row} jump={jump} />
      </table>
    );
    const { container, rerender } = render(table(null));
    expect(drawn(container).at(-1)).toBeLessThan(100);
    expect(scrollTo).not.toHaveBeenCalled();
    rerender(table({ row: 700, seq: 1 }));
    expect(scrollTo).toHaveBeenLastCalledWith({ top: 100 + 700 * 20 - 100 });
    rerender(table({ row: 700, seq: 2 }));
    expect(scrollTo).toHaveBeenCalledTimes(2);
  });
});
