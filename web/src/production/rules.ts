// The forms' first checks, in the server's order and words, so a person sees the first
// refusal at its field before anything is sent. The server checks again.

export interface FieldProblem {
  field: string;
  message: string;
}

type Rule<T> = readonly [(v: T) => boolean, string, string];

function first<T>(rules: readonly Rule<T>[], v: T): FieldProblem | null {
  for (const [broken, field, message] of rules) if (broken(v)) return { field, message };
  return null;
}

const bytes = (s: string) => new TextEncoder().encode(s).length;
export const PRIORITIES = ['low', 'medium', 'high', 'critical'] as const;

export interface PlanForm {
  machineId: number;
  task: string;
  instructions: string;
  priority: string;
  intervalCount: number | null;
  intervalUnit: string;
  runHours: number | null;
  runTagId: number | null;
  countLimit: number | null;
  countTagId: number | null;
  leadDays: number;
  leadHours: number;
  leadCount: number;
}

// A zero interval, hours or count is "not set", as the server reads it.
const set = (n: number | null) => n !== null && n !== 0;

const PLAN_RULES: readonly Rule<PlanForm>[] = [
  [(p) => p.machineId < 1, 'machineId', 'Choose the machine'],
  [(p) => p.task.trim() === '' || bytes(p.task.trim()) > 120, 'task', 'Name the task in 1 to 120 characters'],
  [(p) => bytes(p.instructions.trim()) > 4000, 'instructions', 'Instructions can be at most 4000 characters'],
  [(p) => !(PRIORITIES as readonly string[]).includes(p.priority || 'medium'), 'priority', 'Priority is low, medium, high or critical'],
  [(p) => set(p.intervalCount) !== (p.intervalUnit !== ''), 'intervalCount', 'Give the calendar interval as a number of days, weeks or months'],
  [(p) => set(p.intervalCount) && (p.intervalCount! < 1 || p.intervalCount! > 1000), 'intervalCount', 'The interval is 1 to 1000'],
  [(p) => p.intervalUnit !== '' && !['day', 'week', 'month'].includes(p.intervalUnit), 'intervalUnit', 'The interval is in days, weeks or months'],
  [(p) => set(p.runHours) && (!(p.runHours! >= 0) || p.runHours! > 1_000_000), 'runHours', 'Running hours are 1 to 1,000,000'],
  [(p) => set(p.runHours) && !p.runTagId, 'runTagId', "Choose the machine's running (on/off) tag to count hours"],
  [(p) => set(p.countLimit) && (!(p.countLimit! >= 0) || p.countLimit! > 1e12), 'countLimit', 'The count must be positive'],
  [(p) => set(p.countLimit) && !p.countTagId, 'countTagId', 'Choose the counter tag (parts, strokes, cycles)'],
  [(p) => !set(p.intervalCount) && !set(p.runHours) && !set(p.countLimit), 'intervalCount', 'Set at least one of: calendar interval, running hours, count'],
  [(p) => p.leadDays < 0 || p.leadDays > 365, 'leadDays', 'The lead is 0 to 365 days'],
  [(p) => !(p.leadHours >= 0) || (set(p.runHours) && !(p.leadHours < p.runHours!)), 'leadHours', 'The lead in hours must be less than the running hours'],
  [(p) => !(p.leadCount >= 0) || (set(p.countLimit) && !(p.leadCount < p.countLimit!)), 'leadCount', 'The lead count must be less than the count'],
];

export const planProblem = (p: PlanForm) => first(PLAN_RULES, p);

export interface WorkOrderForm {
  machineId: number;
  title: string;
  kind: string;
  priority: string;
  notes: string;
  assignedTo: number | null;
  // The person raising it is an operator (rank 1), and this is their user id.
  operator: boolean;
  self: number;
}

const WORK_ORDER_RULES: readonly Rule<WorkOrderForm>[] = [
  [(o) => o.machineId < 1, 'machineId', 'Choose the machine'],
  [(o) => o.title.trim() === '' || bytes(o.title.trim()) > 120, 'title', 'Describe the work in 1 to 120 characters'],
  [(o) => !['', 'breakdown', 'preventive'].includes(o.kind), 'kind', 'Kind is preventive or breakdown'],
  [(o) => o.operator && o.kind === 'preventive', 'kind', 'Operators raise breakdown work orders; preventive ones come from plans'],
  [(o) => o.priority !== '' && !(PRIORITIES as readonly string[]).includes(o.priority), 'priority', 'Priority is low, medium, high or critical'],
  [(o) => bytes(o.notes.trim()) > 4000, 'notes', 'Notes can be at most 4000 characters'],
  [(o) => o.operator && o.assignedTo !== null && o.assignedTo !== o.self, 'assignedTo', 'Operators can assign a work order only to themselves'],
];

export const workOrderProblem = (o: WorkOrderForm) => first(WORK_ORDER_RULES, o);

export interface CompletionForm {
  remarks: string;
  minutesSpent: number | null;
  spareParts: string;
}

const COMPLETION_RULES: readonly Rule<CompletionForm>[] = [
  [(c) => bytes(c.remarks.trim()) > 4000, 'remarks', 'At most 4000 characters'],
  [(c) => c.minutesSpent !== null && (!Number.isInteger(c.minutesSpent) || c.minutesSpent < 0 || c.minutesSpent > 100000), 'minutesSpent', 'Time spent is 0 to 100000 minutes'],
  [(c) => sparePartLines(c.spareParts).some((l) => bytes(l) > 200), 'spareParts', 'Each spare part line can be at most 200 characters'],
  [(c) => sparePartLines(c.spareParts).length > 100, 'spareParts', 'List at most 100 spare parts'],
];

export const sparePartLines = (text: string) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);

export const completionProblem = (c: CompletionForm) => first(COMPLETION_RULES, c);

export interface LogbookForm {
  note: string;
  source: string;
}

const LOGBOOK_RULES: readonly Rule<LogbookForm>[] = [
  [(e) => e.note.trim() === '' || bytes(e.note.trim()) > 2000, 'note', 'Write a note of 1 to 2000 characters'],
  [(e) => bytes(e.source) > 100, 'source', 'The equipment name can be at most 100 characters'],
];

export const logbookProblem = (e: LogbookForm) => first(LOGBOOK_RULES, e);

// Work-order status moves the server allows (a request naming the current status moves nothing).
const MOVES: Record<string, string[]> = {
  open: ['in_progress', 'done', 'cancelled'],
  in_progress: ['open', 'done', 'cancelled'],
  done: ['open'],
  cancelled: ['open'],
};

export function canMove(from: string, to: string, operator: boolean): boolean {
  if (operator && (to === 'open' || to === 'cancelled')) return false;
  return (MOVES[from] ?? []).includes(to);
}
