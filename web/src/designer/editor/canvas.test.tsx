import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { PageDocument } from '../../runtime/document';
import { BUCKET, DesignCanvas } from '../Canvas';
import { moveComponents } from '../doc';
import { pageRecord } from '../../test/records';

afterEach(cleanup);

const drawn: PageDocument = pageRecord(
  [
    { id: 'a', type: 'basic.rect', x: 16, y: 16, w: 80, h: 40 },
    { id: 'b', type: 'basic.rect', x: 200, y: 96, w: 80, h: 40 },
  ],
  { id: 'pg_Canvas00001', name: 'Canvas', slug: 'canvas', canvas: { width: 800, height: 600, grid: 8, scaleMode: 'fit' } },
);

function canvas(latest: PageDocument | undefined, doc: PageDocument = drawn, dragging: boolean[] = []) {
  const commits: [PageDocument, PageDocument][] = [];
  render(
    <DesignCanvas
      doc={doc}
      zoom={1}
      selected={['b']}
      editable
      onSelect={() => {}}
      onPreview={() => {}}
      onCommit={(base, next) => commits.push([base, next])}
      onDropType={() => {}}
      latest={latest ? () => latest : undefined}
      onDragging={(on) => dragging.push(on)}
    />,
  );
  return commits;
}

function dragB(dx: number) {
  const box = screen.getByRole('button', { name: 'b' });
  fireEvent.pointerDown(box, { button: 0, clientX: 210, clientY: 100, pointerId: 1 });
  const stage = screen.getByTestId('design-canvas');
  fireEvent.pointerMove(stage, { clientX: 210 + dx, clientY: 100, pointerId: 1 });
  fireEvent.pointerUp(stage, { clientX: 210 + dx, clientY: 100, pointerId: 1 });
}

describe('design canvas', () => {
  it('moves on the grid and hands the new document on at the drop', () => {
    const commits = canvas(undefined);
    dragB(21);
    expect(commits).toHaveLength(1);
    expect(commits[0][1].components[1]!.x).toBe(224);
  });

  it('builds a drag on the newest document when the drawn one lags behind a drop', () => {
    // A drop of "a" not drawn yet: the next drag must keep it.
    const newer = moveComponents(drawn, ['a'], 80, 0);
    const commits = canvas(newer);
    dragB(21);
    const next = commits[0][1];
    expect(commits[0][0]).toBe(newer);
    expect(next.components.map((c) => c!.x)).toEqual([96, 224]);
  });

  it('tells the editor when a drag starts and ends, once each', () => {
    const dragging: boolean[] = [];
    canvas(undefined, drawn, dragging);
    dragB(21);
    expect(dragging).toEqual([true, false]);
  });

  it('draws a page of several buckets in the order of its layers', () => {
    // Raised components come last whichever bucket their place in the list puts them in.
    const n = BUCKET * 2 + 5;
    const components = Array.from({ length: n }, (_, i) => ({ id: `k${i}`, type: 'basic.rect', x: i, y: 0, w: 4, h: 4, ...(i % 50 === 3 ? { z: 1 } : {}) }));
    canvas(undefined, { ...drawn, components });
    const want = [...components.filter((c) => !c.z), ...components.filter((c) => c.z)].map((c) => c.id);
    const page = screen.getByTestId('design-canvas').querySelector('.dz-page')!;
    expect([...page.querySelectorAll(':scope > * > [data-id]')].map((e) => e.getAttribute('data-id'))).toEqual(want);
    const boxes = screen.getByTestId('design-canvas').querySelector('.dz-overlay')!;
    expect([...boxes.querySelectorAll(':scope > * > [data-id]')].map((e) => e.getAttribute('data-id'))).toEqual(want);
  });
});

describe('the design canvas draws components as the runtime does', () => {
  const tag = { kind: 'tag', tag: 'press.speed' } as const;
  const write = [{ id: 'w', trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: 'press.start', op: 'set', value: true } }];
  const cases: [string, PageDocument['components'][number], (el: HTMLElement) => unknown, unknown][] = [
    ['a bound value shows a number', { id: 'v', type: 'display.value', x: 0, y: 0, w: 200, h: 48, props: { decimals: 1 }, bindings: { value: tag } }, (el) => el.querySelector('.rt-value__num')?.textContent, '62.5'],
    ['a value not bound yet shows one too', { id: 'v', type: 'display.value', x: 0, y: 0, w: 200, h: 48, props: { decimals: 1 } }, (el) => el.querySelector('.rt-value__num')?.textContent, '62.5'],
    ['an entry shows its read-back', { id: 'e', type: 'control.numericEntry', x: 0, y: 0, w: 160, h: 48, bindings: { value: tag } }, (el) => el.querySelector('input')?.value, '62.5'],
    ['a button is drawn enabled, in its colour', { id: 'b', type: 'control.button', x: 0, y: 0, w: 160, h: 48, props: { label: 'Start' }, actions: write as never }, (el) => el.querySelector('button')?.disabled, false],
    // The same tag reads the same in a gauge as in a value, within the gauge's range.
    ['a gauge of the same tag shows the same number', { id: 'g', type: 'display.gauge', x: 0, y: 0, w: 180, h: 180, props: { min: 0, max: 200, decimals: 1 }, bindings: { value: tag } }, (el) => el.querySelector('svg text')?.textContent, '62.5'],
    ['a gauge whose range leaves that out shows a number within its range', { id: 'g', type: 'display.gauge', x: 0, y: 0, w: 180, h: 180, props: { min: 500, max: 1500, decimals: 0 }, bindings: { value: tag } }, (el) => el.querySelector('svg text')?.textContent, '1125'],
    ['an unbound gauge shows its number within its range', { id: 'g', type: 'display.gauge', x: 0, y: 0, w: 180, h: 180, props: { min: 0, max: 200 } }, (el) => el.querySelector('svg text')?.textContent, '125'],
    // The tag's unit beside the stand-in, as the runtime draws it.
    ['a bound value carries its tag\'s unit', { id: 'v', type: 'display.value', x: 0, y: 0, w: 200, h: 48, bindings: { value: tag } }, (el) => el.querySelector('.rt-value__unit')?.textContent, 'rpm'],
    ['a lamp is lit', { id: 'l', type: 'display.lamp', x: 0, y: 0, w: 48, h: 48, bindings: { value: tag } }, (el) => el.querySelector('circle')?.getAttribute('fill'), '#27ae60'],
  ];
  it.each(cases)('%s', (_, c, read, want) => {
    render(
      <DesignCanvas doc={{ ...drawn, components: [c] }} zoom={1} selected={[]} editable onSelect={() => {}} onPreview={() => {}} onCommit={() => {}} onDropType={() => {}} units={new Map([['press.speed', 'rpm']])} />,
    );
    const el = document.querySelector<HTMLElement>(`.dz-page [data-id="${c!.id}"]`)!;
    expect(read(el)).toBe(want);
    // No quality mark: a stand-in is not a bad value.
    expect(el.classList.contains('rt-q')).toBe(false);
  });
});
