import { describe, expect, test } from 'vitest';
import { canMove, completionProblem, logbookProblem, planProblem, workOrderProblem, type PlanForm, type WorkOrderForm } from './rules';

const PLAN: PlanForm = {
  machineId: 1,
  task: 'Grease the bearings',
  instructions: '',
  priority: 'medium',
  intervalCount: null,
  intervalUnit: '',
  runHours: null,
  runTagId: null,
  countLimit: 5000,
  countTagId: 7,
  leadDays: 0,
  leadHours: 0,
  leadCount: 0,
};

const ORDER: WorkOrderForm = { machineId: 1, title: 'Belt slips', kind: '', priority: '', notes: '', assignedTo: null, operator: true, self: 4 };

// [what, the form's change, the field refused (none: accepted), its message]
const CASES: [string, () => { field: string; message: string } | null, string | null, string?][] = [
  ['a plan due after a count', () => planProblem(PLAN), null],
  ['a plan without a machine', () => planProblem({ ...PLAN, machineId: 0 }), 'machineId', 'Choose the machine'],
  ['a plan with a blank task', () => planProblem({ ...PLAN, task: '   ' }), 'task', 'Name the task in 1 to 120 characters'],
  ['a plan with no trigger at all', () => planProblem({ ...PLAN, countLimit: null, countTagId: null }), 'intervalCount', 'Set at least one of: calendar interval, running hours, count'],
  ['a count without its counter', () => planProblem({ ...PLAN, countTagId: null }), 'countTagId', 'Choose the counter tag (parts, strokes, cycles)'],
  ['a calendar interval without its unit', () => planProblem({ ...PLAN, intervalCount: 3 }), 'intervalCount', 'Give the calendar interval as a number of days, weeks or months'],
  ['an interval beyond 1000', () => planProblem({ ...PLAN, intervalCount: 1001, intervalUnit: 'day' }), 'intervalCount', 'The interval is 1 to 1000'],
  ['running hours without the running tag', () => planProblem({ ...PLAN, runHours: 500 }), 'runTagId', "Choose the machine's running (on/off) tag to count hours"],
  ['a lead count as large as the count', () => planProblem({ ...PLAN, leadCount: 5000 }), 'leadCount', 'The lead count must be less than the count'],
  ['a lead of a year and a day', () => planProblem({ ...PLAN, intervalCount: 1, intervalUnit: 'month', leadDays: 366 }), 'leadDays', 'The lead is 0 to 365 days'],
  ["an operator's breakdown", () => workOrderProblem(ORDER), null],
  ['a work order without a title', () => workOrderProblem({ ...ORDER, title: '' }), 'title', 'Describe the work in 1 to 120 characters'],
  ['an operator raising a preventive order', () => workOrderProblem({ ...ORDER, kind: 'preventive' }), 'kind', 'Operators raise breakdown work orders; preventive ones come from plans'],
  ['an operator assigning someone else', () => workOrderProblem({ ...ORDER, assignedTo: 5 }), 'assignedTo', 'Operators can assign a work order only to themselves'],
  ['a supervisor assigning someone else', () => workOrderProblem({ ...ORDER, operator: false, assignedTo: 5 }), null],
  ['time spent below zero', () => completionProblem({ remarks: '', minutesSpent: -1, spareParts: '' }), 'minutesSpent', 'Time spent is 0 to 100000 minutes'],
  ['time spent at the limit', () => completionProblem({ remarks: '', minutesSpent: 100000, spareParts: '' }), null],
  ['101 spare parts', () => completionProblem({ remarks: '', minutesSpent: null, spareParts: Array.from({ length: 101 }, (_, i) => `part ${i}`).join('\n') }), 'spareParts', 'List at most 100 spare parts'],
  ['blank spare-part lines only', () => completionProblem({ remarks: '', minutesSpent: null, spareParts: '\n  \n' }), null],
  ['an empty logbook note', () => logbookProblem({ note: ' ', source: '' }), 'note', 'Write a note of 1 to 2000 characters'],
  ['a long equipment name', () => logbookProblem({ note: 'ok', source: 'x'.repeat(101) }), 'source', 'The equipment name can be at most 100 characters'],
];

describe('form rules', () => {
  test.each(CASES)('%s', (_what, run, field, message) => {
    const got = run();
    if (field === null) expect(got).toBeNull();
    else expect(got).toEqual({ field, message });
  });

  test('work-order moves follow the server and keep operators from cancelling or reopening', () => {
    expect(canMove('open', 'in_progress', true)).toBe(true);
    expect(canMove('in_progress', 'done', true)).toBe(true);
    expect(canMove('in_progress', 'cancelled', true)).toBe(false);
    expect(canMove('done', 'open', true)).toBe(false);
    expect(canMove('done', 'open', false)).toBe(true);
    expect(canMove('done', 'in_progress', false)).toBe(false);
  });
});
