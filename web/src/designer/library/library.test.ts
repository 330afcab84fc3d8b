import { describe, expect, it } from 'vitest';
import type { ImportItem, NavItem } from './api';
import { toBase64 } from './api';
import { access, status } from '../PageList';
import { tooLarge } from './Assets';
import { choiceOptions, choicesFor, replaceLine } from './exchange';
import { add, canIndent, cleanMenu, fieldPath, flatten, height, indent, move, newItem, outdent, remove } from './menu';
import { fromRows, toRows } from './params';
import { setEntryParam } from './Navigation';
import { symbolRefs } from './Preview';
import { componentList, replaceRequest } from './TagTools';

const page = (label: string): NavItem => ({ kind: 'page', label, icon: '', pageId: `pg_${label}` });
const folder = (label: string, children: NavItem[] = []): NavItem => ({ kind: 'folder', label, icon: '', children });
const labels = (items: NavItem[]): string[] => flatten(items).map((r) => `${r.path.join('.')}:${r.item.label}`);

describe('menu tree', () => {
  it('keeps folders at most three deep whichever way an entry gets there', () => {
    // A, B(C(D)) : B's subtree is three levels high.
    const tree = [page('A'), folder('B', [folder('C', [page('D')])]), folder('E')];
    expect(height(tree[1])).toBe(3);
    // An empty folder fits inside B; B inside another folder would make D a fourth level.
    expect(canIndent(tree, [2])).toBe(true);
    const bIntoE = [folder('E'), folder('B', [folder('C', [page('D')])])];
    expect(canIndent(bIntoE, [1])).toBe(false);
    expect(indent(bIntoE, [1])).toBe(bIntoE);
    // C is on the second level: a link may go in, a folder holding one may not.
    expect(add(tree, [1, 0], folder('X', [page('W')]))).toBe(tree);
    const withLeaf = add(tree, [1, 0], page('Y'));
    expect(labels(withLeaf)).toContain('1.0.1:Y');
    const noDeeper = add(withLeaf, [1, 0, 0], page('Z'));
    expect(noDeeper).toBe(withLeaf);
  });

  it.each([
    {
      name: 'indent moves an entry into the folder above as its last entry',
      tree: [folder('F', [page('a')]), page('b')],
      op: (t: NavItem[]) => indent(t, [1]),
      want: ['0:F', '0.0:a', '0.1:b'],
    },
    {
      name: 'indent below a link does nothing',
      tree: [page('a'), page('b')],
      op: (t: NavItem[]) => indent(t, [1]),
      want: ['0:a', '1:b'],
    },
    {
      name: 'outdent places the entry right after its folder',
      tree: [folder('F', [page('a'), page('b')]), page('c')],
      op: (t: NavItem[]) => outdent(t, [0, 0]),
      want: ['0:F', '0.0:b', '1:a', '2:c'],
    },
    {
      name: 'move stays inside the siblings at both ends',
      tree: [page('a'), page('b')],
      op: (t: NavItem[]) => move(move(t, [0], -1), [1], 1),
      want: ['0:a', '1:b'],
    },
    {
      name: 'move swaps neighbours inside a folder and leaves the rest',
      tree: [folder('F', [page('a'), page('b')]), page('c')],
      op: (t: NavItem[]) => move(t, [0, 1], -1),
      want: ['0:F', '0.0:b', '0.1:a', '1:c'],
    },
    {
      name: 'remove takes the folder with its entries',
      tree: [folder('F', [page('a')]), page('c')],
      op: (t: NavItem[]) => remove(t, [0]),
      want: ['0:c'],
    },
  ])('$name', ({ tree, op, want }) => {
    const before = JSON.stringify(tree);
    expect(labels(op(tree))).toEqual(want);
    expect(JSON.stringify(tree)).toBe(before);
  });

  it('names entries with the paths the server uses in its refusals', () => {
    expect(fieldPath([0])).toBe('items[0]');
    expect(fieldPath([2, 0, 1])).toBe('items[2].children[0].children[1]');
  });

  it('sends only the keys each kind uses', () => {
    const messy: NavItem[] = [
      { kind: 'page', label: ' Line 1 ', icon: '', pageId: 'pg_a', view: 'alarms/active', params: {}, children: [] },
      { kind: 'divider', label: 'left over', icon: '' },
      { kind: 'folder', label: 'F', icon: 'folder', pageId: 'pg_x', children: [{ ...newItem('view') }] },
      { kind: 'folder', label: 'Empty', icon: '', children: [] },
    ];
    expect(cleanMenu(messy)).toEqual([
      { kind: 'page', label: 'Line 1', icon: '', pageId: 'pg_a' },
      { kind: 'divider', label: '', icon: '' },
      { kind: 'folder', label: 'F', icon: 'folder', children: [{ kind: 'view', label: 'Active alarms', icon: '', view: 'alarms/active' }] },
      { kind: 'folder', label: 'Empty', icon: '' },
    ]);
  });
});

describe('menu entry parameters', () => {
  it.each([
    [{ name: 'machine', type: 'machine' }, 'press_01', { keep: 1, machine: 'press_01' }],
    [{ name: 'n', type: 'number' }, ' 12.5 ', { keep: 1, n: 12.5 }],
    [{ name: 'n', type: 'number' }, '12a', { keep: 1, n: '12a' }],
    [{ name: 'on', type: 'boolean' }, 'false', { keep: 1, on: false }],
    [{ name: 'keep', type: 'number' }, '  ', {}],
  ] as const)('%o from %j', (p, text, want) => {
    expect(setEntryParam({ keep: 1 }, p as never, text)).toEqual(want);
  });
});

describe('symbol parameters', () => {
  it.each([
    { row: { name: 'machine', type: 'machine', label: 'Machine', default: '', options: '' }, want: { name: 'machine', type: 'machine', label: 'Machine' }, err: undefined },
    { row: { name: 'speed', type: 'number', label: '', default: '1500', options: '' }, want: { name: 'speed', type: 'number', default: 1500 }, err: undefined },
    { row: { name: 'speed', type: 'number', label: '', default: 'fast', options: '' }, err: 'The default must be a number.' },
    { row: { name: 'on', type: 'boolean', label: '', default: 'false', options: '' }, want: { name: 'on', type: 'boolean', default: false }, err: undefined },
    { row: { name: 'on', type: 'boolean', label: '', default: 'no', options: '' }, err: 'The default must be true or false.' },
    { row: { name: 'mode', type: 'enum', label: '', default: 'b', options: 'a, b ,,c' }, want: { name: 'mode', type: 'enum', options: ['a', 'b', 'c'], default: 'b' }, err: undefined },
    { row: { name: 'mode', type: 'enum', label: '', default: 'z', options: 'a,b' }, err: 'The default must be one of the choices.' },
    { row: { name: 'mode', type: 'enum', label: '', default: '', options: ' , ' }, err: 'List the choices, separated by commas.' },
    { row: { name: '1st', type: 'string', label: '', default: '', options: '' }, err: 'Use a letter, then up to 31 letters, digits or _.' },
    { row: { name: 'a'.repeat(33), type: 'string', label: '', default: '', options: '' }, err: 'Use a letter, then up to 31 letters, digits or _.' },
  ] as const)('$row.name as $row.type with "$row.default"', ({ row, want, err }) => {
    const r = fromRows([{ ...row }]);
    expect(r.errors[0]).toBe(err);
    if (want) expect(r.params[0]).toEqual(want);
  });

  it('refuses two parameters whose names differ only in case, at the second', () => {
    const r = fromRows([
      { name: 'Machine', type: 'machine', label: '', default: '', options: '' },
      { name: 'machine', type: 'string', label: '', default: '', options: '' },
    ]);
    expect(r.errors).toEqual({ 1: 'Another parameter has this name.' });
  });

  it('reads back what it wrote, keeps what it does not edit, and survives junk in the list', () => {
    const given = [
      { name: 'mode', type: 'enum', options: ['a', 'b'], default: 'a', label: 'Mode' },
      { name: 'machine', type: 'machine', allowedMachines: { line: 'line-1' } },
    ] as never;
    expect(fromRows(toRows(given)).params).toEqual(given);
    const junk = toRows([null, { name: 'x', type: 'weird' }] as never);
    expect(junk.map((r) => [r.name, r.type])).toEqual([
      ['', 'string'],
      ['x', 'string'],
    ]);
  });
});

describe('import choices', () => {
  const item = (kind: string, status: ImportItem['status'], choice: ImportItem['choice'] = status === 'new' ? 'create' : 'skip'): ImportItem => ({
    key: `${kind}:${status}`,
    kind,
    name: kind,
    status,
    choice,
  });

  it.each([
    [item('page', 'new'), ['create', 'skip']],
    [item('popup', 'conflict'), ['skip', 'overwrite', 'rename']],
    [item('symbol', 'same'), ['skip', 'overwrite', 'rename']],
    [item('asset', 'same'), ['skip', 'overwrite', 'rename']],
    [item('machine', 'same'), ['skip']],
    [item('data table', 'same'), ['skip']],
    [item('navigation', 'conflict'), ['skip', 'overwrite']],
    [item('navigation', 'new', 'overwrite'), ['create', 'skip']],
  ])('%o offers %o', (it_, want) => {
    expect(choiceOptions(it_)).toEqual(want);
  });

  it('sends a choice for every item: the picked one when it is offered, else the proposal', () => {
    const items = [item('page', 'conflict'), item('machine', 'same'), item('navigation', 'new', 'overwrite'), item('symbol', 'new')];
    const sent = choicesFor(items, { 'page:conflict': 'rename', 'machine:same': 'overwrite', 'symbol:new': 'skip', 'other:key': 'create' });
    expect(sent).toEqual({ 'page:conflict': 'rename', 'machine:same': 'skip', 'navigation:new': 'overwrite', 'symbol:new': 'skip' });
  });
});

describe('find and replace', () => {
  it('sends only complete renames, trimmed, with machine only when set', () => {
    expect(
      replaceRequest(
        [
          { from: ' press_01.Speed ', to: 'press_01.Rpm', machine: false },
          { from: 'press_02', to: '', machine: true },
          { from: 'press_03', to: 'press_3', machine: true },
        ],
        true,
        false,
        true,
      ),
    ).toEqual({
      renames: [
        { from: 'press_01.Speed', to: 'press_01.Rpm' },
        { from: 'press_03', to: 'press_3', machine: true },
      ],
      pageIds: [],
      symbols: true,
      publish: false,
      dryRun: true,
    });
  });

  it.each([
    [{ kind: 'page', id: 1, name: 'Mixer', changes: 2, published: false }, true, 'Mixer: 2 references would change'],
    [{ kind: 'page', id: 1, name: 'Mixer', changes: 1, published: true, version: 4 }, false, 'Mixer: 1 reference changed, published as version 4'],
    [{ kind: 'page', id: 1, name: 'Mixer', changes: 1, published: false, skipped: 'ana is editing it' }, false, 'Mixer: not changed, ana is editing it'],
    [
      { kind: 'page', id: 1, name: 'Mixer', changes: 3, published: false, issues: [{ severity: 'error' as const, code: 'UNKNOWN_TAG', message: 'The tag x does not exist.' }] },
      false,
      'Mixer: 3 references changed in the draft, not published: The tag x does not exist.',
    ],
  ])('%o', (r, dry, want) => {
    expect(replaceLine(r, dry)).toBe(want);
  });
});

describe('page access', () => {
  it.each([
    [{ grantCount: 0 }, 'Administrators only'],
    [{ grantCount: 1, allUsers: 'view' }, 'All users (view)'],
    [{ grantCount: 3, allUsers: 'operate' }, 'All users (operate), 2 users'],
    [{ grantCount: 1 }, '1 user'],
  ])('%o reads %s', (p, want) => {
    expect(access(p)).toBe(want);
  });

  it.each([
    [{ publishedVersion: null, unpublishedChanges: true, outdatedSymbols: ['sym_a'] }, 'Draft only'],
    [{ publishedVersion: 3, unpublishedChanges: false, outdatedSymbols: [] }, 'Published v3'],
    [{ publishedVersion: 3, unpublishedChanges: true, outdatedSymbols: ['sym_a', 'sym_b'] }, 'Published v3, changed since; 2 symbols newer than shown'],
  ])('state %o reads %s', (p, want) => {
    expect(status(p)).toBe(want);
  });
});

describe('tag usages', () => {
  it('names each component once, the document parameters plainly, and counts the rest', () => {
    expect(componentList([{ componentId: 'v1' }, { componentId: 'v1' }, { path: 'parameters[0].default' }])).toBe('v1, (page parameters)');
    const many = Array.from({ length: 11 }, (_, i) => ({ componentId: `c${i}` }));
    expect(componentList(many)).toBe('c0, c1, c2, c3, c4, c5, c6, c7 and 3 more');
  });
});

describe('files', () => {
  it('encodes Base64 with padding, also across the slices of a large file', () => {
    const enc = new TextEncoder();
    expect(toBase64(enc.encode('ab'))).toBe('YWI=');
    const big = new Uint8Array(0x8000 * 2 + 7).map((_, i) => i % 251);
    expect(atob(toBase64(big)).length).toBe(big.length);
    expect(toBase64(big)).toBe(Buffer.from(big).toString('base64'));
  });

  it('refuses before reading only what the server would refuse anyway, in its words', () => {
    expect(tooLarge('a.png', 3 * 1024 * 1024)).toBeNull();
    expect(tooLarge('a.png', 26_214_401)).toBe('Images can be at most 2 MB.');
    expect(tooLarge('plant.GLB', 26_214_400)).toBeNull();
    expect(tooLarge('plant.GLB', 26_214_401)).toMatch(/^3D models can be at most 25 MB\./);
  });

  it('collects the symbol instances a version pins, nested ones included, within a bound', () => {
    const list = [
      { id: 'a', type: 'symbol', x: 0, y: 0, w: 1, h: 1, symbolId: 'sym_A', symbolVersion: 2 },
      { id: 'g', type: 'basic.group', x: 0, y: 0, w: 1, h: 1, children: [{ id: 'b', type: 'symbol', x: 0, y: 0, w: 1, h: 1, symbolId: 'sym_B' }, null] },
      { id: 'c', type: 'symbol', x: 0, y: 0, w: 1, h: 1, symbolId: 'sym_A', symbolVersion: 2 },
    ];
    expect(symbolRefs(list)).toEqual(['sym_A@2', 'sym_B@0']);
    expect(symbolRefs(list, 1)).toEqual(['sym_A@2']);
  });
});
