// Following an install: the server answers 202 and starts the detached helper, which stops
// this server, runs the package's setup, waits for the new version and puts the old one
// back when the new one does not come up healthy. The screen sees only the server's
// answers (or their absence while it restarts), so the phase is read from those.
import type { UpdateStatus } from '../api/admin';

export interface InstallResult {
  from: string;
  to: string;
  ok: boolean;
  message?: string;
  at: string;
  rolledBack?: boolean;
}

// What the screen noted when the server took the install.
export interface Started {
  from: string;
  to: string;
  at: number;
  backup: boolean;
}

export type Phase =
  | { step: 'running'; text: string }
  | { step: 'restarting'; text: string }
  | { step: 'done'; ok: boolean; rolledBack: boolean; text: string; message?: string };

export function installResult(last: UpdateStatus['last']): InstallResult | null {
  if (!last || typeof last !== 'object') return null;
  const l = last as Record<string, unknown>;
  if (typeof l.from !== 'string' || typeof l.to !== 'string' || typeof l.ok !== 'boolean' || typeof l.at !== 'string') return null;
  return {
    from: l.from,
    to: l.to,
    ok: l.ok,
    at: l.at,
    message: typeof l.message === 'string' && l.message !== '' ? l.message : undefined,
    rolledBack: l.rolledBack === true,
  };
}

export function resultText(r: InstallResult): string {
  if (r.ok) return `Version ${r.to} was installed (before: ${r.from}).`;
  if (r.rolledBack) return `Version ${r.to} was not installed: version ${r.from} was put back.`;
  return `Version ${r.to} was not installed.`;
}

// The phase of the install begun at started: reachable tells whether the last status
// request was answered; status is the last answer that came.
export function installPhase(started: Started, status: UpdateStatus | undefined, reachable: boolean): Phase {
  const r = installResult(status?.last);
  // A result settled after the click belongs to this install; an older one does not.
  if (r && r.to === started.to && Date.parse(r.at) >= started.at - 60_000) {
    return { step: 'done', ok: r.ok, rolledBack: !!r.rolledBack, text: resultText(r), message: r.message };
  }
  if (!reachable) return { step: 'restarting', text: `The server is stopped for the setup of ${started.to}; this screen reconnects by itself.` };
  if (status && !status.installing && status.current === started.to) {
    return { step: 'done', ok: true, rolledBack: false, text: `Version ${started.to} was installed (before: ${started.from}).` };
  }
  return { step: 'running', text: `Installing ${started.to}: the setup program runs, then the new version is started and checked.` };
}

// Whether the server looks online for a newer version, and why not: a blocked server makes
// no online check, nor does one without an update address.
export function onlineCheckText(s: Pick<UpdateStatus, 'onlineConfigured' | 'blocked'>): string {
  if (s.blocked) return 'Off: this server cannot be updated (see below), so nothing is checked online';
  if (!s.onlineConfigured) return 'Off: no update address is set, so nothing is checked online';
  return 'On';
}

// The online check's failure as a sentence: the reason people can act on, not the text of
// the failed request. What is not recognised is shown as the server gave it.
const ONLINE_FAILURES: [RegExp, string][] = [
  [/no such host|could not resolve|name resolution|name or service not known|getaddrinfo|\bENOTFOUND\b/i, 'The update site could not be found by name: this server has no working name service (DNS) or no way to the internet.'],
  [/connection refused|ECONNREFUSED/i, 'The update site refused the connection.'],
  [/timed? ?out|deadline exceeded|ETIMEDOUT/i, 'The update site did not answer in time.'],
  [/network is unreachable|no route to host|ENETUNREACH|EHOSTUNREACH/i, 'This server has no way to the update site: the network is unreachable.'],
  [/x509|certificate|tls|ssl/i, 'The update site’s certificate was not accepted.'],
  [/proxy/i, 'The proxy between this server and the update site refused the request.'],
];

export function onlineFailureText(raw: string): string {
  for (const [re, text] of ONLINE_FAILURES) if (re.test(raw)) return text;
  const status = /\b(?:status|HTTP)\D{0,4}([45]\d\d)\b/i.exec(raw);
  if (status) return `The update site answered with an error (HTTP ${status[1]}).`;
  return raw;
}
