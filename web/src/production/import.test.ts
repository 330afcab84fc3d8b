import { describe, expect, it } from 'vitest';
import type { ImportAnswer } from '../api/production';
import { importSummary } from './RecordData';

const answer = (x: Partial<ImportAnswer>): ImportAnswer => ({ matched: {}, unmatched: [], rows: 2, created: 0, updated: 0, skipped: 0, problems: [], dryRun: false, saved: false, ...x });
const warning = { field: 'temp', code: 'rule', message: 'Temperature is high.', severity: 'warning' as const, line: 2 };
const error = { ...warning, code: 'max', severity: 'error' as const };

describe('the sentence of an import answer', () => {
  it.each([
    ['stored', answer({ saved: true, created: 2 }), false, 'Imported: 2 lines, 2 new, 0 updated, 0 skipped.'],
    ['checked', answer({ dryRun: true, created: 1, skipped: 1 }), true, 'Trial run: 2 lines, 1 new, 0 updated, 1 skipped.'],
    ['refused for an error', answer({ problems: [error] }), false, 'Nothing was saved: 2 lines, 0 new, 0 updated, 0 skipped.'],
    // The server answers a warnings-only import without a reason like a trial run.
    ['waiting for a reason', answer({ dryRun: true, problems: [warning] }), false, 'Nothing was saved yet: some values are outside the usual limits. Give a reason, then import again. 2 lines, 0 new, 0 updated, 0 skipped.'],
    ['of one line', answer({ rows: 1, saved: true, created: 1 }), false, 'Imported: 1 line, 1 new, 0 updated, 0 skipped.'],
    ['with unused headings', answer({ saved: true, created: 2, unmatched: ['Oven', 'Shift'] }), false, 'Imported: 2 lines, 2 new, 0 updated, 0 skipped. Headings without a column: Oven, Shift.'],
  ])('%s', (_, a, trial, want) => {
    expect(importSummary(a, trial)).toBe(want);
  });
});
