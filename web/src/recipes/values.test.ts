import { describe, expect, test } from 'vitest';
import type { RecipeField, RecipeTemplate } from '../api/recipes';
import { parseOptions } from './RecipeTemplates';
import { checkValues, diffValues, fromDraft, recipeState, toDraft } from './values';

const field = (f: Partial<RecipeField> & { key: string }): RecipeField => ({
  label: f.key.toUpperCase(),
  kind: 'number',
  unit: '',
  tagId: null,
  isKey: false,
  scalable: false,
  min: null,
  max: null,
  minField: '',
  maxField: '',
  options: [],
  ...f,
});

const tpl: RecipeTemplate = {
  id: 1,
  name: 'Mixer',
  machineId: 1,
  machine: 'Mixer',
  interlockTagId: null,
  approvalRequired: false,
  recipeCount: 0,
  createdAt: '',
  updatedAt: '',
  fields: [
    field({ key: 'code', label: 'Code', kind: 'text', isKey: true }),
    field({ key: 'lo', label: 'Low', min: 0 }),
    field({ key: 'speed', label: 'Speed', tagId: 7, max: 100, minField: 'lo' }),
    field({ key: 'mode', label: 'Mode', kind: 'choice', options: [{ label: 'Auto', value: 1 }, { label: 'Hand', value: 2 }] }),
  ],
};

describe('recipe values as the server checks them', () => {
  test.each([
    [{ code: 'A', speed: 50 }, {}],
    [{ speed: 50 }, { code: 'Enter Code' }],
    [{ code: 'A' }, { speed: 'Enter Speed' }],
    [{ code: 'A', speed: 101 }, { speed: 'Speed must be at most 100' }],
    [{ code: 'A', speed: 'fast' }, { speed: 'Speed must be a number' }],
    [{ code: 'A', lo: -1, speed: 5 }, { lo: 'Low must be at least 0' }],
    [{ code: 'A', lo: 10, speed: 5 }, { speed: 'Speed must be at least 10 (Low)' }],
    [{ code: 'A', speed: 5, mode: 3 }, { mode: 'Choose a value for Mode' }],
  ])('%j', (values, want) => {
    expect(checkValues(tpl, values)).toEqual(want);
  });

  test('a draft round-trips; blanks are left out and a choice travels as its value', () => {
    const d = toDraft(tpl, { code: 'A', speed: 12.5, mode: 2 });
    expect(d).toEqual({ code: 'A', lo: '', speed: '12.5', mode: '1' });
    expect(fromDraft(tpl, { ...d, speed: ' 7 ', code: ' B ' })).toEqual({ code: 'B', speed: 7, mode: 2 });
    expect(fromDraft(tpl, { ...d, speed: '7x' }).speed).toBe('7x');
  });

  test('the difference of two versions names every field and marks the changed ones', () => {
    const rows = diffValues(tpl, { code: 'A', speed: 5, mode: 1 }, { code: 'A', speed: 6, mode: 1, gone: 3 });
    expect(rows.filter((r) => r.changed).map((r) => [r.key, r.before, r.after])).toEqual([
      ['speed', '5', '6'],
      ['gone', '', '3'],
    ]);
    expect(rows.find((r) => r.key === 'mode')?.after).toBe('Auto');
  });

  test.each([
    ['Low=1; High=2', [{ label: 'Low', value: 1 }, { label: 'High', value: 2 }]],
    ['Off=false;On=true;', [{ label: 'Off', value: false }, { label: 'On', value: true }]],
    ['a=b=3', [{ label: 'a=b', value: 3 }]],
    ['Low', 'Write each option as label=value: “Low” has no value'],
    ['Low=x', 'The value of “Low” must be a number, true or false'],
  ])('options %s', (text, want) => {
    expect(parseOptions(text)).toEqual(want);
  });
});

describe('recipe state', () => {
  test.each([
    ['approved', { version: 2, status: 'approved', approvedVersion: 2 }, 'Approved'],
    ['without approval', { version: 1, status: 'approved' }, 'Approved'],
    ['first version waiting', { version: 1, status: 'pending', approvedVersion: null }, 'Waiting for approval'],
    ['newer version waiting', { version: 2, status: 'pending', approvedVersion: 1 }, 'Waiting for approval; version 1 loads'],
    ['newer version rejected', { version: 3, status: 'rejected', approvedVersion: 2 }, 'Rejected; version 2 loads'],
  ])('%s', (_, r, want) => {
    expect(recipeState(r)).toBe(want);
  });
});
