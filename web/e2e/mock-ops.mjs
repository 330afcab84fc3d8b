// The mock server's operating and commissioning routes: administrators' test writes,
// notification settings with their test and recent results, tag file and tag list
// imports, and the commissioning helpers (connection test, read preview, discovery).
// Enough behaviour for the end-to-end test and for looking at the screens.

const EVENTS = ['active', 'clear', 'ack', 'maintenance', 'system', 'changes'];
import { randomBytes } from 'node:crypto';
import { answerRoute } from './mock-routes.mjs';

const CSV_HEADER = 'address,tag_name,data_type,byte_order,bit_index,string_length,scale,offset,unit,description,string_padding';
const DATA_TYPES = ['BOOL', 'INT16', 'UINT16', 'INT32', 'UINT32', 'FLOAT32', 'INT64', 'UINT64', 'FLOAT64', 'BCD16', 'BCD32', 'DATETIME', 'STRING'];
const csvCell = (v) => {
  const s = v === null || v === undefined ? '' : String(v);
  return /[",\n\r]|^\s/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
};
const EMAIL_RE = /^(?:[^<>]*<)?[^@\s<>]+@[^@\s<>]+\.[^@\s<>]+>?$/;

export function makeOps({ state, plant, HttpError, readJSON, requireAuth, audit, deliver }) {
  const o = {
    notify: {
      via: 'tolvane',
      smtp: { host: '', port: 587, security: 'starttls', username: '', password: '', from: '' },
      rules: [{ name: 'Plant administrators', enabled: true, channel: 'email', to: [], admins: true, url: '', header: '', body: '', maxPriority: 2, events: ['active', 'system', 'changes'], comm: true }],
    },
    recent: [],
    historyAsks: [],
    jobs: [],
    tokens: new Map(),
    requests: [],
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
      // The simulated machine takes the value until its program moves it again, a minute
      // later; the live channel gets it at once, as after the server's read-back (the
      // ticks see no change in a value set here).
      t.v = v;
      t.ts = Date.now();
      const program = (t.program ??= t.gen);
      t.gen = () => v;
      clearTimeout(t.release);
      t.release = setTimeout(() => (t.gen = program), 60_000).unref();
      deliver([t]);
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

    // --- tag lists and traffic

    ['POST', /^\/admin\/tags\/csv\/export$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      const rows = (b.tags ?? []).map((t) => [t.address, t.name, t.dataType, t.byteOrder, t.bitIndex ?? '', t.stringLength ?? '', t.scale, t.offset, t.unit, t.description, t.stringPadding].map(csvCell).join(','));
      const name = String(b.filename || 'tags').replace(/[^A-Za-z0-9_-]+/g, '_');
      res.statusCode = 200;
      res.setHeader('Content-Type', 'text/csv; charset=utf-8');
      res.setHeader('Content-Disposition', `attachment; filename="${name}.csv"`);
      res.end('\ufeff' + [CSV_HEADER, ...rows].join('\n') + '\n');
      return undefined;
    }],
    ['POST', /^\/admin\/tags\/csv\/import$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      const lines = String(b.csv ?? '').replace(/^\ufeff/, '').split(/\r?\n/);
      const head = (lines[0] ?? '').split(',').map((h) => h.trim().toLowerCase());
      const problems = [];
      for (const col of ['address', 'tag_name', 'data_type'])
        if (!head.includes(col)) problems.push({ row: 1, field: col, message: `Missing column ${col}. The header must be: ${CSV_HEADER}` });
      const tags = [];
      if (!problems.length) {
        lines.slice(1).forEach((line, i) => {
          if (!line.trim()) return;
          const cells = line.split(',');
          const get = (k) => (cells[head.indexOf(k)] ?? '').trim();
          if (!get('tag_name')) return;
          const row = i + 2;
          const t = { name: get('tag_name'), address: Number(get('address')), dataType: get('data_type').toUpperCase(), byteOrder: get('byte_order').toUpperCase() || 'ABCD', bitIndex: null, stringLength: null, scale: Number(get('scale') || 1), offset: Number(get('offset') || 0), unit: get('unit'), description: get('description'), stringPadding: 'null' };
          if (!/^-?\d+$/.test(get('address'))) problems.push({ row, field: 'address', message: `Address ${JSON.stringify(get('address'))} is not a whole number` });
          if (!DATA_TYPES.includes(t.dataType)) problems.push({ row, field: 'data_type', message: `Unknown data type ${JSON.stringify(get('data_type'))}. Use one of ${DATA_TYPES.join(', ')}` });
          else if (t.address < b.startAddress || t.address > b.endAddress) problems.push({ row, field: 'address', message: `Address ${t.address} is outside the group (${b.startAddress} to ${b.endAddress})` });
          tags.push(t);
        });
      }
      if (problems.length) {
        problems.sort((x, y) => x.row - y.row);
        throw Object.assign(new HttpError(422, 'VALIDATION_FAILED', `Row ${problems[0].row}: ${problems[0].message}. Nothing was imported (${problems.length} problem(s)).`), { details: problems });
      }
      return { tags };
    }],
    ['POST', /^\/admin\/tags\/import-file$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      const text = Buffer.from(String(b.contentBase64 ?? ''), 'base64').toString('utf8');
      if (!/logical address/i.test(text))
        throw invalid('contentBase64', 'this file is not a tag list Kelvanor knows: use a TIA Portal PLC tag table, a Studio 5000 L5X or tag CSV, or a GX Works label or device comment list');
      const rows = text.split(/\r?\n/).slice(1).filter((l) => l.trim()).map((l) => l.split(/[;\t,]/));
      const tags = rows.filter((r) => r[1]).map((r) => ({ name: r[0], address: r[1].replace(/^%/, ''), dataType: 'INT16' }));
      const missing = rows.filter((r) => !r[1]).length;
      return { format: 'TIA Portal', tags, ...(missing ? { skipped: [`${missing} tags without an address`] } : {}) };
    }],
    ['GET', /^\/admin\/machines\/(\d+)\/diagnostics$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      return stats(tracer(m[1]));
    }],
    ['GET', /^\/admin\/machines\/(\d+)\/traffic$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const t = tracer(m[1]);
      const after = Number(url.searchParams.get('after')) || 0;
      return { capturing: capturingNow(t), exchanges: t.exchanges.filter((x) => x.seq > after) };
    }],
    ['POST', /^\/admin\/machines\/(\d+)\/traffic$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const t = tracer(m[1]);
      const b = await readJSON(req);
      t.exchanges = [];
      t.until = b.on ? Date.now() + 300_000 : 0;
      return stats(t);
    }],

    // --- commissioning aids (no device: the answers come from the simulated plant)

    ['POST', /^\/admin\/test-connection$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      if (b.protocol === 'modbus_tcp' && !/^\d{1,3}(\.\d{1,3}){3}$/.test(b.ip ?? '')) throw invalid('ip', 'Enter an IPv4 address');
      const base = b.addressBase ?? 0;
      if (b.address !== undefined && (b.address < base || b.address > base + 65535)) throw invalid('address', `Address must be ${base}–${base + 65535}`);
      if (b.port === 1) return { ok: false, latencyMs: 0, errorCode: 'CONNECTION_REFUSED', message: 'The device refused the connection. Check the port.' };
      if (b.address >= 9000) return { ok: true, latencyMs: 3, errorCode: 'ILLEGAL_DATA_ADDRESS', message: `Connected 3 ms. The device answered, but reading Holding registers (FC3) ${b.address} gave: the device has no such address` };
      return { ok: true, latencyMs: 3, message: 'Connected 3 ms' };
    }],
    ['POST', /^\/admin\/preview$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      const machine = plant.machines.find((m) => m.machineId === Number(b.machineId));
      const groups = (b.groups ?? []).map((g, i) => {
        const key = g.key || `g${i + 1}`;
        if (machine && machine.status !== 'online') return { groupKey: key, ok: false, error: 'The device did not answer in time.', errorCode: 'TIMEOUT', raw: [], tags: [] };
        const words = new Map();
        const tags = (g.tags ?? []).map((t) => {
          const live = plant.tags.find((x) => x.machine === machine?.machine && x.tag === t.name);
          const v = typeof live?.v === 'number' ? live.v : 0;
          // The simulated devices keep their floats with the low word first (CDAB).
          const be = Buffer.alloc(4);
          be.writeFloatBE(v);
          const dev = Buffer.from([be[2], be[3], be[0], be[1]]);
          words.set(t.address, dev.readUInt16BE(0));
          words.set(t.address + 1, dev.readUInt16BE(2));
          const orders = { ABCD: [0, 1, 2, 3], CDAB: [2, 3, 0, 1], BADC: [1, 0, 3, 2], DCBA: [3, 2, 1, 0] };
          const all = {};
          for (const [o, ix] of Object.entries(orders)) {
            const x = Buffer.from(ix.map((k) => dev[k])).readFloatBE(0);
            all[o] = Number.isFinite(x) ? +x.toPrecision(7) : null;
          }
          const own = all[t.byteOrder] ?? null;
          return { name: t.name, value: own, error: own === null ? 'Not a valid number in this byte order. Try another byte order.' : null, allByteOrders: all };
        });
        const raw = [];
        for (let a = g.startAddress; a <= Math.min(g.endAddress, g.startAddress + 199); a++) {
          const w = words.get(a) ?? 0;
          raw.push({ address: a, dec: w, hex: '0x' + w.toString(16).toUpperCase().padStart(4, '0') });
        }
        return { groupKey: key, ok: true, error: null, raw, tags };
      });
      return { ok: groups.every((g) => g.ok), readAt: new Date().toISOString(), latencyMs: 9, groups };
    }],
    ['POST', /^\/admin\/browse$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      if (b.protocol === 'modbus_tcp') throw new HttpError(501, 'NOT_SUPPORTED', "This protocol cannot list the device's tags; type the addresses.");
      if (!b.path) return { nodes: [{ address: 'ns=2;s=Line1', name: 'Line1', folder: true }] };
      return { nodes: [{ address: `${b.path}.Speed`, name: 'Speed', dataType: 'FLOAT64' }, { address: `${b.path}.Count`, name: 'Count', dataType: 'UINT32' }] };
    }],
    ['POST', /^\/admin\/discover$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const m = /^\s*(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\/(\d{1,2})\s*$/.exec(String(b.subnet ?? ''));
      if (!m) throw invalid('subnet', 'enter a subnet such as 192.168.1.0/24');
      const bits = Number(m[5]);
      if (bits < 22) throw invalid('subnet', 'that subnet is too large: scan at most 1024 addresses (/22)');
      const n = 2 ** (32 - bits);
      const scanned = bits <= 30 && n > 2 ? n - 2 : n;
      audit(user, 'discover', 'network', null, { subnet: b.subnet, addresses: scanned });
      await new Promise((r) => setTimeout(r, 1500));
      const net = `${m[1]}.${m[2]}.${m[3]}`;
      return { scanned, devices: [{ ip: `${net}.20`, port: 502, protocol: 'modbus_tcp', detail: 'Simulated PLC rev 2' }, { ip: `${net}.31`, port: 4840, protocol: 'opcua', detail: 'Line 1 server' }] };
    }],

    // --- history: every numeric tag is logged once a second by "plant_log"

    ['GET', /^\/admin\/tags\/(\d+)\/history$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const t = plant.byId.get(Number(m[1]));
      if (!t) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      if (typeof t.v !== 'number' && typeof t.v !== 'boolean')
        throw new HttpError(404, 'NOT_STORED', 'This tag is not stored in any data table, so it has no history. Add it to a data table to record it.');
      const to = url.searchParams.has('to') ? Date.parse(url.searchParams.get('to')) : Date.now();
      const from = url.searchParams.has('from') ? Date.parse(url.searchParams.get('from')) : to - 3_600_000;
      const maxPoints = Number(url.searchParams.get('maxPoints') ?? 2000);
      if (!(maxPoints >= 2 && maxPoints <= 20000)) throw invalid('maxPoints', 'maxPoints must be a number from 2 to 20000');
      if (!(from < to)) throw invalid('from', 'from must be before to');
      o.historyAsks.push({ tagId: t.tagId, from, to, maxPoints, mode: url.searchParams.get('mode') ?? '' });
      const column = t.tag.toLowerCase().replace(/[^a-z0-9]+/g, '_');
      if (url.searchParams.get('mode') === 'changes') {
        // The value in force at the start, then each change (the walk is bounded in steps).
        const step = Math.max(1000, Math.ceil((to - from) / 100_000));
        const points = [];
        let last;
        let truncated = false;
        for (let x = Math.ceil(from / step) * step; x < Math.min(to, Date.now()); x += step) {
          const v = typeof t.v === 'boolean' ? Math.floor(x / 600_000) % 2 === 0 : Math.round(t.gen.length ? t.gen(x) : t.v);
          if (points.length > 0 && v === last) continue;
          if (points.length >= maxPoints) {
            truncated = true;
            break;
          }
          points.push([x, v]);
          last = v;
        }
        return { tagId: t.tagId, table: 'plant_log', column, from: new Date(from).toISOString(), to: new Date(to).toISOString(), bucketMs: 0, gapMs: 0, points, ...(truncated ? { truncated } : {}) };
      }
      // Logging started 40 days ago and stopped for ten minutes an hour ago.
      const start = Math.max(from, Date.now() - 40 * 86_400_000);
      const rows = Math.max(0, Math.floor((Math.min(to, Date.now()) - start) / 1000));
      const bucketMs = rows > maxPoints ? Math.ceil((to - from) / maxPoints) : 0;
      const stepMs = bucketMs || 1000;
      const gapFrom = Date.now() - 3_600_000;
      const gapTo = gapFrom + 600_000;
      const points = [];
      let prev = null;
      for (let x = Math.ceil(start / stepMs) * stepMs; x < Math.min(to, Date.now()) && points.length < maxPoints + 2; x += stepMs) {
        if (x >= gapFrom && x < gapTo) continue;
        if (prev !== null && x - prev > 3 * stepMs) points.push([prev + 1, null]);
        const v = typeof t.v === 'boolean' ? Math.floor(x / 600_000) % 2 === 0 : +(t.gen.length ? t.gen(x) : t.v).toFixed(3);
        points.push([x, v]);
        prev = x;
      }
      return { tagId: t.tagId, table: 'plant_log', column: t.tag.toLowerCase().replace(/[^a-z0-9]+/g, '_'), from: new Date(from).toISOString(), to: new Date(to).toISOString(), bucketMs, gapMs: Math.max(3000, 2 * bucketMs), points };
    }],

    // --- stored rows: a row every second for the last 250 seconds of each table

    ['GET', /^\/admin\/data-tables\/(\d+)\/rows$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const { columns, rows } = tableRows(m[1], url);
      const limit = Number(url.searchParams.get('limit') ?? 100);
      if (!(limit >= 1 && limit <= 1000)) throw invalid('limit', 'limit must be a number from 1 to 1000');
      const cursor = url.searchParams.get('cursor');
      const older = cursor ? rows.filter((r) => Date.parse(r[0]) * 1000 < Number(cursor)) : rows;
      const pageRows = older.slice(0, limit);
      const next = pageRows.length === limit ? String(Date.parse(pageRows[pageRows.length - 1][0]) * 1000) : null;
      return { columns, rows: pageRows, quality: pageRows.map((r, i) => (i % 17 === 5 ? { [columns[1]?.name ?? 'x']: 'stale' } : null)), nextCursor: next };
    }],
    ['GET', /^\/admin\/data-tables\/(\d+)\/export\.csv$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const { columns, rows, table } = tableRows(m[1], url);
      res.statusCode = 200;
      res.setHeader('Content-Type', 'text/csv; charset=utf-8');
      res.setHeader('Content-Disposition', `attachment; filename="${table.name}.csv"`);
      res.end('\ufeff' + [columns.map((c) => c.name).join(','), ...rows.slice().reverse().map((r) => r.map(csvCell).join(','))].join('\n') + '\n');
      return undefined;
    }],
    ['POST', /^\/app\/data-tables\/(\d+)\/export-jobs$/, async (req, res, url, p, m) => {
      const { user } = requireAuth(req, res, url, p);
      const b = await readJSON(req);
      const table = state.admin.tables.find((t) => t.id === Number(m[1]));
      if (!table) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      if (o.jobs.filter((j) => j.userId === user.id && (j.status === 'queued' || j.status === 'running')).length >= 2)
        throw new HttpError(429, 'TOO_MANY_EXPORTS', 'Two exports are already running for you. Wait until one is done.');
      const job = { id: o.jobs.length + 1, userId: user.id, tableId: table.id, title: String(b.title ?? '').slice(0, 120), status: 'running', rows: 0, sizeBytes: 0, createdAt: new Date().toISOString() };
      o.jobs.unshift(job);
      // The mock writes 100,000 rows in three steps.
      let step = 0;
      const t = setInterval(() => {
        step++;
        job.rows = Math.min(100_000, step * 50_000);
        if (step === 3) {
          clearInterval(t);
          Object.assign(job, { status: 'done', rows: 100_000, sizeBytes: 3_400_000, finishedAt: new Date().toISOString() });
        }
      }, 700);
      t.unref?.();
      const { userId, ...view } = job;
      return [202, view];
    }],
    ['GET', /^\/app\/export-jobs$/, (req, res, url, p) => {
      const { user } = requireAuth(req, res, url, p);
      return o.jobs.filter((j) => j.userId === user.id).slice(0, 20).map(({ userId, ...v }) => v);
    }],
    ['GET', /^\/app\/export-jobs\/(\d+)\/download$/, (req, res, url, p, m) => {
      const { user } = requireAuth(req, res, url, p);
      const job = o.jobs.find((j) => j.id === Number(m[1]) && (j.userId === user.id || user.role === 'admin'));
      if (!job) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      if (job.status !== 'done') throw new HttpError(409, 'NOT_READY', 'The export is not finished yet.');
      res.statusCode = 200;
      res.setHeader('Content-Type', 'text/csv; charset=utf-8');
      res.setHeader('Content-Disposition', `attachment; filename="${job.id}-${job.title.replace(/[^A-Za-z0-9._ -]+/g, '_').trim()}.csv"`);
      res.end('\ufeffts\n');
      return undefined;
    }],

    // --- links, password help and its requests

    ['POST', /^\/auth\/forgot-password$/, async (req) => {
      const b = await readJSON(req);
      if (!/^[^@\s]+@[^@\s]+$/.test(String(b.email ?? '').trim())) throw invalid('email', 'Enter an email address like name@example.com');
      return [202, { ok: true, emailConnected: false }];
    }],
    ['POST', /^\/auth\/password-hint$/, async (req) => {
      const b = await readJSON(req);
      const u = state.users.find((x) => x.username.toLowerCase() === String(b.username ?? '').trim().toLowerCase());
      return { hint: u?.passwordHint ?? '' };
    }],
    ['POST', /^\/auth\/password-help$/, async (req) => {
      const b = await readJSON(req);
      const name = String(b.username ?? '').trim();
      const note = String(b.note ?? '').trim();
      if (!name) throw invalid('username', 'Enter your user ID');
      if ([...note].length > 500) throw invalid('note', 'Keep the note under 500 characters');
      const u = state.users.find((x) => x.username.toLowerCase() === name.toLowerCase());
      if (u && !o.requests.some((r) => r.userId === u.id && r.status === 'pending'))
        o.requests.push({ id: o.requests.length + 1, userId: u.id, username: u.username, displayName: u.displayName ?? '', role: u.role, note, ip: '127.0.0.1', status: 'pending', sentToTolvane: false, createdAt: new Date().toISOString(), decidedBy: '', decidedAt: null });
      return [202, { ok: true }];
    }],
    ['POST', /^\/auth\/token\/check$/, async (req) => {
      const b = await readJSON(req);
      const t = o.tokens.get(String(b.token ?? ''));
      if (!t || t.used) throw new HttpError(410, 'LINK_INVALID', 'This link has expired or was already used. Ask your administrator for a new one, or use Forgot password.');
      const u = state.users.find((x) => x.id === t.userId);
      return { kind: t.kind, username: u.username, displayName: u.displayName ?? '', email: u.email ?? '' };
    }],
    ['POST', /^\/auth\/token$/, async (req) => {
      const b = await readJSON(req);
      const t = o.tokens.get(String(b.token ?? ''));
      if (!t || t.used) throw new HttpError(410, 'LINK_INVALID', 'This link has expired or was already used. Ask your administrator for a new one, or use Forgot password.');
      if (typeof b.password !== 'string' || [...b.password].length < 10) throw invalid('password', 'Use at least 10 characters');
      const u = state.users.find((x) => x.id === t.userId);
      u.password = b.password;
      u.mustChangePassword = false;
      t.used = true;
      return { signedIn: false, username: u.username };
    }],
    ['POST', /^\/admin\/users\/(\d+)\/invite$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const u = state.users.find((x) => x.id === Number(m[1]));
      if (!u) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      for (const t of o.tokens.values()) if (t.userId === u.id && t.kind === 'invite') t.used = true;
      const token = randomBytes(32).toString('base64url');
      o.tokens.set(token, { userId: u.id, kind: 'invite', used: false });
      audit(user, 'invite_link', 'user', u.id);
      return { link: `${url.protocol}//${req.headers.host}/set-password#t=${token}`, emailed: false, expiresInHours: 24 };
    }],
    ['GET', /^\/admin\/password-requests$/, (req, res, url, p) => {
      admin(req, res, url, p);
      const status = url.searchParams.get('status') || 'pending';
      return o.requests.filter((r) => r.status === status);
    }],
    ['POST', /^\/admin\/password-requests\/(\d+)\/(approve|reject)$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const r = o.requests.find((x) => x.id === Number(m[1]));
      if (!r) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      if (r.status !== 'pending') throw new HttpError(409, 'ALREADY_DECIDED', `This request was already ${r.status}.`);
      if (r.userId === user.id) throw new HttpError(409, 'OWN_REQUEST', 'This is your own request: change your password from the user menu instead.');
      Object.assign(r, { status: m[2] === 'approve' ? 'approved' : 'rejected', decidedBy: user.username, decidedAt: new Date().toISOString() });
      if (m[2] === 'reject') return null;
      const pw = randomBytes(8).toString('base64url').slice(0, 10);
      const u = state.users.find((x) => x.id === r.userId);
      if (u) Object.assign(u, { password: pw, mustChangePassword: true });
      return { username: r.username, oneTimePassword: pw, oneTimeUntil: new Date(Date.now() + 86_400_000).toISOString() };
    }],
  ];

  function tableRows(id, url) {
    const table = state.admin.tables.find((t) => t.id === Number(id));
    if (!table) throw new HttpError(404, 'NOT_FOUND', 'Not found');
    const columns = [{ name: 'ts', type: 'timestamptz', active: true }, ...table.columns.map((c) => ({ id: c.id, tagId: c.tagId, name: c.columnName, type: c.columnType, active: c.active }))];
    const now = Math.floor(Date.now() / 1000) * 1000;
    const from = url.searchParams.get('from') ? Date.parse(url.searchParams.get('from')) : -Infinity;
    const to = url.searchParams.get('to') ? Date.parse(url.searchParams.get('to')) : Infinity;
    const rows = [];
    for (let k = 0; k < 250; k++) {
      const ts = now - k * 1000;
      if (ts < from || ts >= to) continue;
      rows.push([new Date(ts).toISOString().replace('.000Z', 'Z'), ...table.columns.map((c) => {
        const tag = plant.byId.get(c.tagId);
        if (!tag) return null;
        const v = tag.gen.length ? tag.gen(ts) : tag.v;
        return typeof v === 'number' ? +v.toFixed(3) : v;
      })]);
    }
    return { columns, rows, table };
  }

  function tracer(id) {
    const m = plant.machines.find((x) => x.machineId === Number(id));
    if (!m) throw new HttpError(404, 'NOT_FOUND', 'This machine is not being polled, so it has no traffic yet.');
    return (o.tracers[id] ??= { machine: m, since: new Date().toISOString(), seq: 0, exchanges: [], until: 0 });
  }
  const capturingNow = (t) => t.until > Date.now();
  function stats(t) {
    return { since: t.since, requests: 120, writes: 1, errors: t.machine.status === 'online' ? 0 : 12, errorCodes: t.machine.status === 'online' ? {} : { TIMEOUT: 12 }, lastMs: 12, avgMs: 11, maxMs: 40, itemsPerRead: 6, capturing: capturingNow(t), ...(capturingNow(t) ? { captureUntil: new Date(t.until).toISOString() } : {}) };
  }
  // A capturing tracer records one read per second.
  o.tracers = {};
  const recorder = setInterval(() => {
    for (const t of Object.values(o.tracers)) {
      if (!capturingNow(t)) continue;
      t.seq++;
      t.exchanges.push({ seq: t.seq, ts: new Date().toISOString(), op: 'read', request: 'FC3 unit 1 address 0 count 12', reply: '24 bytes', ms: 11 });
      if (t.exchanges.length > 500) t.exchanges.shift();
    }
  }, 1000);
  recorder.unref?.();

  const handle = (req, res, url, p, sendJSON) => answerRoute(routes, sendJSON, req, res, url, p);

  return { handle };
}
