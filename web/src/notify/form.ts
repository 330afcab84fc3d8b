// The notification form's own rules: addresses typed as text, the request bodies, and
// where the server's field paths land.
import type { NotifySettings, Rule, SMTP } from '../api/notify';

export const EVENTS: readonly (readonly [string, string])[] = [
  ['active', 'Alarm becomes active'],
  ['clear', 'Alarm returns to normal'],
  ['ack', 'Alarm acknowledged'],
  ['maintenance', 'Maintenance'],
  ['system', 'System messages'],
  ['changes', 'Changes to the configuration'],
];

export const PRIORITIES: readonly (readonly [string, string])[] = [
  ['1', 'Critical only'],
  ['2', 'Critical and high'],
  ['3', 'Critical, high and medium'],
  ['4', 'Every priority'],
];

// A rule as the form edits it: the addresses as one text.
export interface RuleForm extends Omit<Rule, 'to'> {
  toText: string;
}

export interface NotifyForm {
  via: 'tolvane' | 'smtp';
  smtp: SMTP;
  password: string;
  passwordSet: boolean;
  rules: RuleForm[];
}

// Addresses separated by line breaks, commas or semicolons; a quoted display name and an
// address in angle brackets may hold commas of their own.
export function splitAddresses(text: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quoted = false;
  let angle = false;
  for (const ch of text) {
    if (ch === '"' && !angle) quoted = !quoted;
    else if (ch === '<' && !quoted) angle = true;
    else if (ch === '>' && !quoted) angle = false;
    if ((ch === '\n' || ch === ';' || ch === ',') && !quoted && !angle) {
      out.push(cur);
      cur = '';
    } else cur += ch;
  }
  out.push(cur);
  return out.map((s) => s.trim()).filter((s) => s !== '');
}

export function newRule(channel: 'email' | 'webhook' = 'email'): RuleForm {
  return { name: '', enabled: true, channel, toText: '', admins: channel === 'email', url: '', header: '', body: '', maxPriority: 2, events: ['active'], comm: false };
}

export function formOf(c: NotifySettings): NotifyForm {
  return {
    via: c.via === 'smtp' ? 'smtp' : 'tolvane',
    smtp: { ...c.smtp, password: undefined },
    password: '',
    passwordSet: !!c.passwordSet,
    rules: (c.rules ?? []).map(({ to, ...r }) => ({ ...r, events: r.events ?? [], toText: (to ?? []).join('\n') })),
  };
}

export function ruleBody({ toText, ...r }: RuleForm): Rule {
  return { ...r, to: r.channel === 'email' ? splitAddresses(toText) : [] };
}

export function smtpBody(f: NotifyForm): SMTP {
  const s: SMTP = { ...f.smtp, port: Number(f.smtp.port) || 0 };
  delete s.password;
  if (f.password !== '') s.password = f.password;
  return s;
}

export function settingsBody(f: NotifyForm): NotifySettings {
  return { via: f.via, smtp: smtpBody(f), rules: f.rules.map(ruleBody) };
}

// A test names the rule's fields "rule.x"; the form shows them at rule i's own.
export function testFieldErrors(fe: Record<string, string>, i: number): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(fe)) out[k.startsWith('rule.') ? `rules[${i}].${k.slice(5)}` : k] = v;
  return out;
}

export function move<T>(list: readonly T[], i: number, by: -1 | 1): T[] {
  const j = i + by;
  if (j < 0 || j >= list.length) return list.slice();
  const out = list.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}
