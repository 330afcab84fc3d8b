import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { PageDocument } from '../../runtime/document';
import { BUCKET, DesignCanvas } from '../Canvas';
import { moveComponents } from '../doc';

afterEach(cleanup);

const drawn: PageDocument = {
  schemaVersion: 1,
  id: 'pg_Canvas00001',
  name: 'Canvas',
  slug: 'canvas',
  kind: 'page',
  canvas: { width: 800, height: 600, grid: 8, scaleMode: 'fit' },
  parameters: [],
  components: [
    { id: 'a', type: 'basic.rect', x: 16, y: 16, w: 80, h: 40 },
    { id: 'b', type: 'basic.rect', x: 200, y: 96, w: 80, h: 40 },
  ],
  popups: [],
};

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
