// The alarm definition form: its texts as typed, turned into the request body.
import type { AlarmDef, AlarmDefInput } from '../api/alarms';

export const CONDITIONS = [
  ['gt', 'Above the setpoint (>)'],
  ['ge', 'At or above the setpoint (≥)'],
  ['lt', 'Below the setpoint (<)'],
  ['le', 'At or below the setpoint (≤)'],
  ['eq', 'Equal to the setpoint (=)'],
  ['ne', 'Not equal to the setpoint (≠)'],
  ['bad', 'Bad quality'],
  ['comm', 'Machine not answering'],
] as const;

export const CONDITION_SHORT: Record<string, string> = {
  gt: '>',
  ge: '≥',
  lt: '<',
  le: '≤',
  eq: '=',
  ne: '≠',
  bad: 'bad quality',
  comm: 'not answering',
};

export interface DefForm {
  name: string;
  condition: string;
  tagId: string;
  machineId: string;
  setpoint: string;
  deadband: string;
  delayMs: string;
  priority: string;
  category: string;
  message: string;
  enabled: boolean;
}

export function emptyDefForm(): DefForm {
  return {
    name: '',
    condition: 'gt',
    tagId: '',
    machineId: '',
    setpoint: '0',
    deadband: '0',
    delayMs: '0',
    priority: '2',
    category: 'alarm',
    message: '',
    enabled: true,
  };
}

export function defToForm(d: AlarmDef): DefForm {
  return {
    name: d.name,
    condition: d.condition,
    tagId: d.tagId ? String(d.tagId) : '',
    machineId: d.machineId ? String(d.machineId) : '',
    setpoint: String(d.setpoint),
    deadband: String(d.deadband),
    delayMs: String(d.delayMs),
    priority: String(d.priority),
    category: d.category || 'alarm',
    message: d.message,
    enabled: d.enabled,
  };
}

export const usesSetpoint = (condition: string) => condition !== 'bad' && condition !== 'comm';

// The body, or the field problems found before asking the server. The server checks
// everything again; these only keep an obviously wrong number from reading as 0.
export function formToDef(f: DefForm): { def?: AlarmDefInput; errors: Record<string, string> } {
  const errors: Record<string, string> = {};
  const num = (key: keyof DefForm, text: string, message: string): number => {
    const t = text.trim();
    const n = t === '' ? NaN : Number(t);
    if (!Number.isFinite(n)) errors[key] = message;
    return n;
  };
  const comm = f.condition === 'comm';
  const setpoint = usesSetpoint(f.condition) ? num('setpoint', f.setpoint, 'The setpoint must be a number') : 0;
  const deadband = usesSetpoint(f.condition) ? num('deadband', f.deadband, 'The deadband must be 0 or more') : 0;
  const delayMs = num('delayMs', f.delayMs, 'The delay must be between 0 and 3,600,000 ms');
  if (Number.isFinite(delayMs) && !Number.isInteger(delayMs)) errors.delayMs = 'The delay must be between 0 and 3,600,000 ms';
  if (Object.keys(errors).length) return { errors };
  return {
    errors,
    def: {
      name: f.name,
      condition: f.condition,
      tagId: comm ? 0 : Number(f.tagId) || 0,
      machineId: comm ? Number(f.machineId) || 0 : 0,
      setpoint,
      deadband,
      delayMs,
      priority: Number(f.priority),
      category: f.category,
      message: f.message,
      enabled: f.enabled,
    },
  };
}
