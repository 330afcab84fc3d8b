// The client's table of main bindings is read against the server's own source, so a type
// added or moved there shows up here instead of as a warning the panel cannot clear.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { bindingNames, MAIN_BINDINGS } from './main';

const source = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../../internal/pages/analyze.cpp'), 'utf8');

function serverTable(): Map<string, string> {
  const start = source.indexOf('std::string_view mainBinding(');
  const end = source.indexOf('return m;', start);
  expect(start).toBeGreaterThan(0);
  expect(end).toBeGreaterThan(start);
  const body = source.slice(start, end);
  const out = new Map<string, string>();
  // A list of types given one name, and single types given theirs.
  for (const m of body.matchAll(/for \(std::string_view s :\s*\{([^}]*)\}\)\s*m\.emplace\(s, "([^"]+)"\)/g))
    for (const t of m[1].matchAll(/"([^"]+)"/g)) out.set(t[1], m[2]);
  for (const m of body.matchAll(/m\.emplace\("([^"]+)", "([^"]+)"\)/g)) out.set(m[1], m[2]);
  return out;
}

describe('main bindings', () => {
  it('match the server’s table type for type', () => {
    const server = serverTable();
    expect(server.size).toBeGreaterThan(40);
    expect(Object.fromEntries([...MAIN_BINDINGS].sort())).toEqual(Object.fromEntries([...server].sort()));
  });

  it.each([
    ['display.tank', [], ['level']],
    ['process.silo', ['value'], ['level', 'value']],
    ['process.pump', ['level', 'state'], ['state', 'level']],
    ['process.controlValve', [], ['position']],
    ['display.value', ['fill', 'value'], ['value', 'fill']],
    ['basic.rect', ['fill'], ['value', 'fill']],
  ])('%s bound %j lists %j', (type, bound, want) => {
    expect(bindingNames(type, bound)).toEqual(want);
  });
});
