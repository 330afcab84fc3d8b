// The mock server's operating and commissioning routes: administrators' test writes,
// notification settings with their test and recent results, tag file and tag list
// imports, and the commissioning helpers (connection test, read preview, discovery).
// Enough behaviour for the end-to-end test and for looking at the screens.

const EVENTS = ['active', 'clear', 'ack', 'maintenance', 'system', 'changes'];
const EMAIL_RE = /^(?:[^<>]*<)?[^@\s<>]+@[^@\s<>]+\.[^@\s<>]+>?$/;

export function makeOps({ state, plant, HttpError, readJSON, requireAuth, audit }) {
  const o = {
    notify: {
      via: 'tolvane',
      smtp: { host: '', port: 587, security: 'starttls', username: '', password: '', from: '' },
      rules: [{ name: 'Plant administrators', enabled: true, channel: 'email', to: [], admins: true, url: '', header: '', body: '', maxPriority: 2, events: ['active', 'system', 'changes'], comm: true }],
    },
    recent: [],
  };
  state.ops = o;
  const invalid = (field, message) => new HttpError(422, 'VALIDATION_FAILED', message, field);
  const admin = (req, res, url, p) => {
    const su = requireAuth(req, res, url, p);
    if (su.user.role !== 'admin') throw new HttpError(403, 'FORBIDDEN', 'Only an administrator can do this.');
    return su;
  };

  // --- notifications

  const hidden = (h) => {
    const i = h.indexOf(':');
    return i > 0 && h.slice(i + 1).trim() ? `${h.slice(0, i).trim()}: ********` : h;
  };
  const view = (c) => ({
    via: c.via || (c.smtp.host ? 'smtp' : 'tolvane'),
    smtp: { ...c.smtp, password: undefined },
    rules: c.rules.map((r) => ({ ...r, header: hidden(r.header) })),
    passwordSet: !!c.smtp.password,
  });
  function validateRule(r, at) {
    if (!String(r.name ?? '').trim() || [...String(r.name)].length > 60) throw invalid(`${at}.name`, 'Give the rule a name of 1 to 60 characters');
    if (!(r.maxPriority >= 1 && r.maxPriority <= 4)) throw invalid(`${at}.maxPriority`, 'Choose the priorities to send');
    if (!Array.isArray(r.events) || r.events.length === 0) throw invalid(`${at}.events`, 'Choose at least one event');
    if (r.events.some((e) => !EVENTS.includes(e))) throw invalid(`${at}.events`, 'Events are active, clear, ack, maintenance, system and changes');
    if (r.channel === 'email') {
      const to = r.to ?? [];
      if ((to.length === 0 && !r.admins) || to.length > 50) throw invalid(`${at}.to`, 'List 1 to 50 email addresses, or send to all administrators');
      for (const t of to) if (!EMAIL_RE.test(t)) throw invalid(`${at}.to`, `${JSON.stringify(t)} is not an email address`);
    } else if (r.channel === 'webhook') {
      if (!/^https?:\/\/[^/\s]+/i.test(r.url ?? '')) throw invalid(`${at}.url`, 'Enter an http:// or https:// address');
      if (r.header && (!/^[^:]*\S[^:]*:/.test(r.header) || /[\r\n]/.test(r.header))) throw invalid(`${at}.header`, 'The header must look like "Authorization: Bearer …"');
      if ((r.body ?? '').length > 4000) throw invalid(`${at}.body`, 'The message body can be at most 4000 characters');
    } else throw invalid(`${at}.channel`, 'The channel is email or webhook');
  }
  function validate(c) {
    c.rules.forEach((r, i) => validateRule(r, `rules[${i}]`));
    if (c.via && c.via !== 'tolvane' && c.via !== 'smtp') throw invalid('via', 'Send emails through Tolvane or your own mail server');
    const via = c.via || (c.smtp.host ? 'smtp' : 'tolvane');
    if (via === 'smtp' && c.rules.some((r) => r.enabled && r.channel === 'email')) {
      if (!c.smtp.host || !(c.smtp.port >= 1 && c.smtp.port <= 65535)) throw invalid('smtp.host', 'Enter the mail server and port');
      if (!['starttls', 'tls', 'none'].includes(c.smtp.security)) throw invalid('smtp.security', 'Security is starttls, tls or none');
      if (!EMAIL_RE.test(c.smtp.from ?? '')) throw invalid('smtp.from', 'Enter the sender address');
    }
  }
  const sameServer = (a, b) => a.host.trim().toLowerCase() === b.host.trim().toLowerCase() && a.port === b.port && a.security === b.security && a.username === b.username;
  function keepSecrets(c, held, headerField) {
    if (!c.smtp.password && held.smtp.password) {
      if (!sameServer(c.smtp, held.smtp)) throw invalid('smtp.password', 'Enter the password again: the mail server, port, security or user changed');
      c.smtp.password = held.smtp.password;
    }
    c.rules.forEach((r, i) => {
      const k = r.header.indexOf(':');
      if (k < 0 || r.header.slice(k + 1).trim() !== '********') return;
      const name = r.header.slice(0, k).trim().toLowerCase();
      const old = held.rules.find((x) => x.url === r.url && x.header.includes(':') && x.header.slice(0, x.header.indexOf(':')).trim().toLowerCase() === name);
      if (!old) throw invalid(headerField(i), 'Type the header value again: the webhook address changed');
      r.header = old.header;
    });
  }
  const ruleOf = (r) => ({ name: '', enabled: true, channel: 'email', to: [], admins: false, url: '', header: '', body: '', maxPriority: 2, events: [], comm: false, ...r, to: Array.isArray(r?.to) ? r.to.map(String) : [] });

  const routes = [
    ['POST', /^\/admin\/test-write$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      if (b.confirm !== true) throw new HttpError(409, 'CONFIRMATION_REQUIRED', 'Confirm the test write: it changes the machine.', 'confirm');
      const fail = (status, code, message) => [status, { rid: 'test-write', ok: false, code, message, latencyMs: 0 }];
      const t = plant.byId.get(Number(b.tagId));
      if (!t) return fail(404, 'NOT_FOUND', 'Tag not found.');
      const m = plant.machines.find((x) => x.machine === t.machine);
      if (!m || m.status !== 'online') return fail(503, 'MACHINE_OFFLINE', `Machine ${t.machine} is offline.`);
      const kind = typeof t.v;
      let v = b.value;
      if (kind === 'boolean') {
        if (v === 1 || v === 0) v = v === 1;
        if (typeof v !== 'boolean') return fail(422, 'VALIDATION_FAILED', 'This tag needs on or off.');
      } else if (kind === 'number') {
        if (typeof v !== 'number') return fail(422, 'VALIDATION_FAILED', 'This tag needs a number.');
      } else if (typeof v !== 'string') return fail(422, 'VALIDATION_FAILED', 'This tag needs text.');
      // The simulated machine takes the value until its program moves it again.
      t.v = v;
      t.ts = Date.now();
      const gen = t.gen;
      t.gen = () => v;
      setTimeout(() => (t.gen = gen), 5000);
      audit(user, 'test_write', 'tag_value', t.tagId, { tag: `${t.machine}.${t.tag}`, value: v, readBack: v, result: 'OK' });
      return { rid: 'test-write', ok: true, readBack: v, latencyMs: 7 };
    }],

    ['GET', /^\/admin\/notifications$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return view(o.notify);
    }],
    ['PUT', /^\/admin\/notifications$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const c = { via: String(b.via ?? ''), smtp: { host: '', port: 0, security: '', username: '', password: '', from: '', ...(b.smtp ?? {}) }, rules: (b.rules ?? []).map(ruleOf) };
      keepSecrets(c, o.notify, (i) => `rules[${i}].header`);
      validate(c);
      o.notify = c;
      audit(user, 'update', 'notifications', null, {});
      return view(c);
    }],
    ['POST', /^\/admin\/notifications\/test$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      const r = ruleOf(b.rule ?? {});
      if (!r.maxPriority) r.maxPriority = 4;
      if (r.events.length === 0) r.events = ['active'];
      const c = { via: String(b.via ?? ''), smtp: { host: '', port: 0, security: '', username: '', password: '', from: '', ...(b.smtp ?? {}) }, rules: [r] };
      keepSecrets(c, o.notify, () => 'rule.header');
      try {
        validate(c);
      } catch (e) {
        if (e.field?.startsWith('rules[0]')) e.field = 'rule' + e.field.slice(8);
        throw e;
      }
      const ok = !(r.channel === 'webhook' && /fail/.test(r.url));
      const result = { ts: new Date().toISOString(), rule: r.name, channel: r.channel, subject: `[Riverside] Test notification from Kelvanor`, ok, ...(ok ? {} : { error: 'webhook answered 500 Internal Server Error' }) };
      o.recent.unshift(result);
      o.recent = o.recent.slice(0, 100);
      return result;
    }],
    ['GET', /^\/admin\/notifications\/recent$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return { results: o.recent, dropped: 0, retrying: o.recent.filter((r) => !r.ok).length ? 1 : 0 };
    }],
  ];

  async function handle(req, res, url, p, sendJSON) {
    for (const [method, re, fn] of routes) {
      if (req.method !== method) continue;
      const m = re.exec(p);
      if (!m) continue;
      const out = await fn(req, res, url, p, m);
      if (out === null) {
        res.statusCode = 204;
        res.end();
      } else if (Array.isArray(out) && typeof out[0] === 'number' && out.length === 2) sendJSON(res, out[0], out[1]);
      else sendJSON(res, 200, out);
      return true;
    }
    return false;
  }

  return { handle };
}
