// The page of every component type, for the mock server and the real one alike: each
// type in its own cell of a grid twelve cells wide.
import { readFileSync } from 'node:fs';

export const TYPES = JSON.parse(readFileSync(new URL('../src/runtime/testdata/component-types.json', import.meta.url), 'utf8'));

// One component of each type, bound by bindings() (a fresh object each), and the size of the
// page that holds them.
export function allTypesGrid(bindings) {
  const cols = 12;
  const components = TYPES.map((type, i) => ({
    id: `t${i}`,
    type,
    name: type,
    x: (i % cols) * 160 + 5,
    y: Math.floor(i / cols) * 105 + 5,
    w: 150,
    h: 95,
    props: { label: type.split('.').pop(), min: 0, max: 100, options: ['Auto', 'Manual'], tabs: ['One', 'Two'] },
    bindings: bindings(),
  }));
  return { components, width: cols * 160 + 10, height: Math.ceil(TYPES.length / cols) * 105 + 10 };
}
