// The assistants' guide (public/llms.txt) names only routes the server has: every
// "METHOD /api/v1/..." it lists is looked up in the server's route table, so a renamed or
// dropped route shows up here instead of in an assistant's failed call.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const read = (rel: string) => readFileSync(fileURLToPath(new URL(rel, import.meta.url)), 'utf8');
const guide = read('../../public/llms.txt');
const table = read('../../../internal/api/routes.cpp');

const routes = new Set<string>();
for (const m of table.matchAll(/\{"(GET|POST|PUT|DELETE|PATCH)", "([^"]+)"/g)) routes.add(`${m[1]} ${m[2]}`);

// "GET|PUT /admin/x/{id}", "POST /admin/m/{id}/enable | disable | retry" and
// "GET /app/data-tables/{id}/rows | values" each stand for several routes.
function mentioned(text: string): string[] {
  const out: string[] = [];
  const re = /\b((?:GET|POST|PUT|DELETE|PATCH)(?:\|(?:GET|POST|PUT|DELETE|PATCH))*) (\/[A-Za-z0-9_{}./-]+)((?:\s*\|\s*[a-z][a-z0-9-]*)*)/g;
  for (const m of text.replace(/\n\s+/g, ' ').matchAll(re)) {
    let path = m[2].replace(/[.,]$/, '').replace(/\?.*$/, '');
    if (path.startsWith('/api/v1')) path = path.slice('/api/v1'.length) || '/';
    if (path === '/ws' || path === '/ws/live') continue;
    const base = path.slice(0, path.lastIndexOf('/') + 1);
    const paths = [path, ...[...m[3].matchAll(/[a-z][a-z0-9-]*/g)].map((x) => base + x[0])];
    for (const method of m[1].split('|')) for (const p of paths) out.push(`${method} ${p}`);
  }
  return out;
}

describe('llms.txt', () => {
  it('names routes of the route table only', () => {
    const named = mentioned(guide);
    expect(named.length).toBeGreaterThan(50);
    expect(named.filter((r) => !routes.has(r))).toEqual([]);
  });

  it('reads the shorthands as the routes they stand for', () => {
    expect(mentioned('POST /api/v1/admin/machines/{id}/enable | disable, GET|PUT /admin/x.')).toEqual([
      'POST /admin/machines/{id}/enable',
      'POST /admin/machines/{id}/disable',
      'GET /admin/x',
      'PUT /admin/x',
    ]);
  });

  it('is plain text without the placeholders of a template', () => {
    expect(guide).not.toMatch(/TODO|TBD|lorem/i);
    expect(guide.startsWith('# ')).toBe(true);
  });
});
