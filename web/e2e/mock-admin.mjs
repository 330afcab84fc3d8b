// The mock server's alarm, account administration, audit, API key and data-table routes:
// enough behaviour (validation messages, refusals, audit entries, the live channel's
// "alarms" notice) for the end-to-end test and for looking at the screens.
import { randomBytes } from 'node:crypto';
import { answerRoute } from './mock-routes.mjs';

const NAME_RE = /^[a-z][a-z0-9_]{2,47}$/;
const COLUMN_RE = /^[a-z][a-z0-9_]{0,62}$/;
const USERNAME_RE = /^[a-zA-Z0-9_.-]{3,32}$/;
const RANK = { viewer: 0, user: 1, supervisor: 2, admin: 3 };

export const DEFAULT_AUDIO = {
  enabled: true,
  volume: 70,
  autoSilenceSec: 0,
  priorities: {
    1: { sound: 'siren', mode: 'continuous', repeatSec: 2 },
    2: { sound: 'beep', mode: 'repeat', repeatSec: 2 },
    3: { sound: 'chime', mode: 'once', repeatSec: 2 },
    4: { sound: 'beep', mode: 'off', repeatSec: 2 },
  },
};

export function makeAdmin({ state, plant, HttpError, readJSON, sendJSON, requireAuth, publicUser, broadcast }) {
  const a = {
    alarms: [],
    events: [],
    defs: [],
    audit: [],
    keys: [],
    tables: [],
    audio: structuredClone(DEFAULT_AUDIO),
    nextId: 100,
  };
  state.admin = a;
  a.lines = [
    { id: 1, name: 'Line 1', slug: 'line-1', description: '', sortOrder: 1, machineCount: 2, createdAt: new Date().toISOString() },
    { id: 2, name: 'Line 2', slug: 'line-2', description: '', sortOrder: 2, machineCount: 1, createdAt: new Date().toISOString() },
  ];
  a.machines = plant.machines.map((m) => ({
    id: m.machineId,
    name: m.machine,
    lineId: m.lineId ?? null,
    protocol: 'modbus_tcp',
    ip: '127.0.0.1',
    port: 1502 + m.machineId,
    unitId: 1,
    scanMs: 1000,
    timeoutMs: 1000,
    addressBase: 0,
    supportsMaskWrite: false,
    enabled: true,
    simulated: false,
    internal: false,
    description: '',
    createdAt: new Date().toISOString(),
    updatedAt: new Date().toISOString(),
    groups: [
      {
        id: m.machineId * 10,
        name: 'Values',
        registerType: 'holding_register',
        startAddress: 0,
        endAddress: 49,
        sortOrder: 0,
        tags: plant.tags.filter((t) => t.machine === m.machine).map((t, i) => ({ id: t.tagId, name: t.tag, address: i * 2, dataType: 'FLOAT32', bitIndex: null, byteOrder: 'ABCD', stringLength: null, scale: 1, offset: 0, unit: t.unit, description: '', deadband: 0, writable: false, writeMin: null, writeMax: null, writeStep: null, confirmRequired: '', bitWriteMode: '', stringPadding: '', writeRole: '' })),
      },
    ],
    settings: {},
    secretsSet: [],
  }));
  const now = () => new Date().toISOString();
  const id = () => a.nextId++;
  const invalid = (field, message) => new HttpError(422, 'VALIDATION_FAILED', message, field);
  const audit = (user, action, entity, entityId, details = {}) =>
    a.audit.unshift({ id: id(), ts: now(), userId: user?.id ?? null, username: user?.username ?? '', action, entity, entityId: entityId == null ? null : String(entityId), details, hash: randomBytes(8).toString('hex') });
  const event = (al, kind, username = '', note = '') =>
    a.events.unshift({ id: id(), ts: now(), key: al.key, kind, priority: al.priority, category: al.category, source: al.source, name: al.name, message: al.message, value: al.value, ...(username ? { username } : {}), ...(note ? { note } : {}) });
  const admin = (req, res, url, p) => {
    const su = requireAuth(req, res, url, p);
    if (su.user.role !== 'admin') throw new HttpError(403, 'FORBIDDEN', 'Only an administrator can do this.');
    return su;
  };
  const userView = (u) => ({ ...publicUser(u), homePage: '', locked: !!u.locked, lines: [] });
  const shelved = (al) => !!al.shelvedUntil && Date.parse(al.shelvedUntil) > Date.now();
  const changed = () => broadcast({ t: 'alarms' });

  // Raises an alarm as the engine would when a value crosses its limit.
  function raiseAlarm({ key = `def:${id()}`, name = 'Oven zone 2 temperature high', priority = 1, source = 'oven_02', value = 212.4, message = 'Check the burner' } = {}) {
    const al = { key, kind: 'tag', machineId: 2, source, name, message, priority, category: 'alarm', active: true, acked: false, activeAt: now(), value };
    a.alarms = a.alarms.filter((x) => x.key !== key).concat(al);
    event(al, 'active');
    changed();
    return al;
  }

  function table(t, status) {
    return { ...t, detached: false, rowCount: t.rows ?? 0, sizeBytes: 16384 + (t.rows ?? 0) * 40, lastWrite: t.rows ? now() : null, status: status ?? (t.enabled ? (t.columns.length ? 'logging' : 'no_columns') : 'disabled') };
  }

  function resolveTable(body, stored) {
    const errs = [];
    const name = String(body.name ?? '');
    if (!name) errs.push(['name', 'Table name is required']);
    else if (!NAME_RE.test(name)) errs.push(['name', '3–48 characters: lower-case letters, numbers and _, starting with a letter']);
    const cols = Array.isArray(body.columns) ? body.columns : [];
    if (cols.length === 0) errs.push(['columns', 'Select at least one tag']);
    const columns = [];
    const seen = new Set();
    cols.forEach((c, i) => {
      const old = c.id ? stored?.columns.find((x) => x.id === c.id) : null;
      const tagId = old ? old.tagId : c.tagId;
      const tag = plant.byId.get(tagId);
      if (!tag) return errs.push([`columns[${i}].tagId`, 'Tag not found']);
      const colName = c.columnName || old?.columnName || `${tag.machine}_${tag.tag}`.toLowerCase().replace(/[^a-z0-9_]+/g, '_');
      if (colName === 'ts') errs.push([`columns[${i}].columnName`, '"ts" is the time column of every data table; choose another name']);
      else if (!COLUMN_RE.test(colName)) errs.push([`columns[${i}].columnName`, 'Up to 63 characters: lower-case letters, numbers and _, starting with a letter']);
      else if (seen.has(colName)) errs.push([`columns[${i}].columnName`, `Column name ${colName} is used twice`]);
      seen.add(colName);
      columns.push({ id: old?.id ?? id(), tagId, columnName: colName, columnType: typeof tag.v === 'boolean' ? 'boolean' : typeof tag.v === 'string' ? 'text' : 'double precision', active: true, sortOrder: i, tagName: tag.tag, machineId: 1, machineName: tag.machine, ...(tag.unit ? { unit: tag.unit } : {}) });
    });
    if (errs.length) {
      const err = new HttpError(422, 'VALIDATION_FAILED', errs[0][1], errs[0][0]);
      err.details = errs.map(([field, message]) => ({ field, message }));
      throw err;
    }
    const t = {
      id: stored?.id ?? 0,
      name,
      description: String(body.description ?? ''),
      logMode: body.logMode ?? 'interval',
      intervalMs: body.intervalMs ?? 1000,
      retentionDays: body.retentionDays ?? 90,
      rollupRetentionDays: body.rollupRetentionDays ?? 0,
      options: body.options ?? {},
      enabled: body.enabled ?? true,
      createdAt: stored?.createdAt ?? now(),
      updatedAt: now(),
      columns,
      rows: stored?.rows ?? 0,
    };
    const ddl = stored
      ? columns.filter((c) => !stored.columns.some((s) => s.id === c.id)).map((c) => `ALTER TABLE data."${name}" ADD COLUMN "${c.columnName}" ${c.columnType}`)
      : [`CREATE TABLE data."${name}" (ts timestamptz NOT NULL, ${columns.map((c) => `"${c.columnName}" ${c.columnType}`).join(', ')})`, `CREATE INDEX ON data."${name}" (ts)`];
    return { t, ddl };
  }
  const strip = ({ rows: _rows, ...t }) => t;

  const PROTOCOLS = [
    { id: 'modbus_tcp', name: 'Modbus TCP', detail: 'Ethernet', available: true, transport: 'tcp', items: false, unitId: true, defaultPort: 502 },
    { id: 'opcua', name: 'OPC UA', detail: '', available: true, transport: 'endpoint', items: true, unitId: false, settings: ['endpoint', 'securityPolicy', 'securityMode', 'username', 'password', 'subscribe'], browse: true },
  ];
  const machineView = (m, list = false) => {
    const st = plant.machines.find((x) => x.machineId === m.id);
    const status = !m.enabled ? 'disabled' : st ? st.status : 'offline';
    return {
      ...m,
      lineName: a.lines.find((l) => l.id === m.lineId)?.name,
      groups: list ? null : m.groups,
      status,
      lastSeen: st?.status === 'online' ? now() : null,
      latencyMs: st?.status === 'online' ? 12 : null,
      errorCode: status === 'offline' ? 'TIMEOUT' : '',
      ...(list ? { tagCount: m.groups.reduce((n, g) => n + g.tags.length, 0) } : {}),
    };
  };
  const findMachine = (mid) => {
    const m = a.machines.find((x) => String(x.id) === String(mid));
    if (!m) throw new HttpError(404, 'NOT_FOUND', 'Not found');
    return m;
  };
  function checkGroups(groups) {
    const errs = [];
    groups.forEach((g, i) => {
      if (!(g.endAddress >= g.startAddress)) errs.push([`groups[${i}].endAddress`, 'The end address must not lie before the start']);
      groups.slice(0, i).forEach((o, j) => {
        if (o.registerType === g.registerType && g.startAddress <= o.endAddress && o.startAddress <= g.endAddress)
          errs.push([`groups[${i}].startAddress`, `Group ${g.name} overlaps group ${o.name} (addresses ${Math.max(g.startAddress, o.startAddress)} to ${Math.min(g.endAddress, o.endAddress)})`]);
      });
      g.tags.forEach((t, k) => {
        if (!(t.address >= g.startAddress && t.address <= g.endAddress)) errs.push([`groups[${i}].tags[${k}].address`, `Address ${t.address} lies outside the group (${g.startAddress} to ${g.endAddress})`]);
        // The server reads the confirmation kind as text and refuses any other JSON kind.
        if (t.confirmRequired != null && typeof t.confirmRequired !== 'string') errs.push([`groups[${i}].tags[${k}].confirmRequired`, 'Must be text']);
      });
    });
    if (errs.length) {
      const err = new HttpError(422, 'VALIDATION_FAILED', errs[0][1], errs[0][0]);
      err.details = errs.map(([field, message]) => ({ field, message }));
      throw err;
    }
  }
  function machineFields(b, stored) {
    const name = String(b.name ?? '');
    if (!/^[a-zA-Z0-9_-]{3,32}$/.test(name)) throw invalid('name', '3–32 characters: letters, numbers, _ or -, no spaces');
    if (a.machines.some((m) => m.name.toLowerCase() === name.toLowerCase() && m !== stored)) throw invalid('name', 'Name already taken');
    const p = PROTOCOLS.find((x) => x.id === (stored?.protocol ?? b.protocol));
    if (!p) throw invalid('protocol', 'Choose a protocol');
    if (p.transport === 'tcp' && !b.ip) throw invalid('ip', 'Enter the IP address or host name');
    return { name, p };
  }

  const routes = [
    ['GET', /^\/admin\/protocols$/, (req, res, url, p) => (admin(req, res, url, p), PROTOCOLS)],
    ['GET', /^\/admin\/lines$/, (req, res, url, p) => (admin(req, res, url, p), a.lines)],
    ['POST', /^\/admin\/lines$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const name = String(b.name ?? '').trim();
      if (!name) throw invalid('name', 'Name the line');
      const l = { id: id(), name, slug: name.toLowerCase().replace(/[^a-z0-9]+/g, '-'), description: '', sortOrder: a.lines.length + 1, machineCount: 0, createdAt: now() };
      a.lines.push(l);
      audit(user, 'create', 'line', l.id);
      return [201, l];
    }],
    // The built-in simulator: simulated Modbus machines and machines of internal tags.
    ['GET', /^\/admin\/simulator$/, (req, res, url, p) => {
      admin(req, res, url, p);
      const taken = new Set(a.machines.map((m) => m.name.toLowerCase()));
      const names = ['cnc_01', 'cnc_02', ...Array.from({ length: 999 }, (_, i) => `sim_${String(i + 1).padStart(2, '0')}`)];
      return { enabled: a.simulatorEnabled !== false, suggestedName: names.find((n) => !taken.has(n)) ?? '' };
    }],
    ['POST', /^\/admin\/simulator\/machines$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const internal = b.internal === true;
      if (!internal && a.simulatorEnabled === false) throw new HttpError(501, 'NOT_SUPPORTED', 'The built-in simulator is turned off on this server (simulator.enabled in config.yaml).');
      const name = String(b.name ?? '').trim();
      const stdTags = ['speed', 'running', 'temperature'].map((n, i) => ({ id: id(), name: n, address: i * 2, dataType: 'REAL', bitIndex: null, byteOrder: 'ABCD', stringLength: null, scale: 1, offset: 0, unit: '', description: '', deadband: 0, writable: true, writeMin: null, writeMax: null, writeStep: null, confirmRequired: '', bitWriteMode: '', stringPadding: '', writeRole: '' }));
      let address = 0;
      const tags = internal
        ? (Array.isArray(b.tags) ? b.tags : []).map((t) => {
            const tag = { ...t, id: id(), address, writable: t.writable ?? t.simulation?.pattern !== 'calc' };
            address += ['FLOAT64', 'INT64', 'UINT64'].includes(t.dataType) ? 4 : ['FLOAT32', 'INT32', 'UINT32'].includes(t.dataType) ? 2 : 1;
            return tag;
          })
        : stdTags;
      const errs = [];
      tags.forEach((t, k) => {
        const s = t.simulation ?? {};
        if (t.writable && s.pattern === 'calc') errs.push([`groups[0].tags[${k}].writable`, 'A calculated tag cannot be written: its expression sets it at every scan']);
        if (['sine', 'ramp', 'square', 'triangle', 'list'].includes(s.pattern) && !(s.periodS >= 1 && s.periodS <= 86400)) errs.push([`groups[0].tags[${k}].simulation.periodS`, 'Period must be 1–86400 seconds']);
      });
      if (!/^[a-zA-Z0-9_-]{3,32}$/.test(name)) errs.unshift(['name', '3–32 characters: letters, numbers, _ or -, no spaces']);
      if (errs.length) {
        const err = new HttpError(422, 'VALIDATION_FAILED', errs[0][1], errs[0][0]);
        err.details = errs.map(([field, message]) => ({ field, message }));
        throw err;
      }
      if (a.machines.some((m) => m.name.toLowerCase() === name.toLowerCase())) throw invalid('name', 'Name already taken');
      const m = {
        id: id(), name, lineId: b.lineId ?? null, protocol: 'modbus_tcp', ip: '127.0.0.1', port: 15020 + a.machines.length, unitId: 1, scanMs: b.scanMs || 500, timeoutMs: 1000,
        addressBase: 0, supportsMaskWrite: false, enabled: true, simulated: true, internal, settings: {}, secretsSet: [], createdAt: now(), updatedAt: now(),
        description: internal ? 'Internal tags: values live in Kelvanor (memory or simulation), not in a PLC' : 'Built-in simulated machine (docs/simulator.md)',
        groups: tags.length ? [{ id: id(), name: 'Internal tags', registerType: 'holding_register', startAddress: 0, endAddress: Math.max(0, address - 1), sortOrder: 0, tags }] : [],
      };
      a.machines.push(m);
      audit(user, 'create', 'machine', m.id, { name: m.name });
      return [201, { machine: machineView(m), warnings: null }];
    }],
    ['GET', /^\/admin\/machines$/, (req, res, url, p) => (admin(req, res, url, p), a.machines.map((m) => machineView(m, true)))],
    ['GET', /^\/admin\/machines\/(\d+)$/, (req, res, url, p, m) => (admin(req, res, url, p), machineView(findMachine(m[1])))],
    ['POST', /^\/admin\/machines$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      machineFields(b, null);
      const m = { ...b, id: id(), groups: [], simulated: false, internal: false, createdAt: now(), updatedAt: now(), secretsSet: [] };
      a.machines.push(m);
      audit(user, 'create', 'machine', m.id, { name: m.name });
      const same = a.machines.filter((x) => x !== m && x.ip === m.ip && x.port === m.port && x.unitId === m.unitId).map((x) => x.name);
      const warnings = same.length ? [`${same.join(', ')} also uses ${m.ip}:${m.port} with unit ID ${m.unitId}. Two machines at the same address read the same device.`] : [];
      return [201, { machine: machineView(m), warnings }];
    }],
    ['PUT', /^\/admin\/machines\/(\d+)$/, async (req, res, url, p, mm) => {
      const { user } = admin(req, res, url, p);
      const m = findMachine(mm[1]);
      const b = await readJSON(req);
      machineFields(b, m);
      Object.assign(m, b, { protocol: m.protocol, updatedAt: now() });
      audit(user, 'update', 'machine', m.id);
      return { machine: machineView(m), warnings: [] };
    }],
    ['PUT', /^\/admin\/machines\/(\d+)\/config$/, async (req, res, url, p, mm) => {
      const { user } = admin(req, res, url, p);
      const m = findMachine(mm[1]);
      const b = await readJSON(req);
      const groups = Array.isArray(b.groups) ? b.groups : [];
      checkGroups(groups);
      const before = new Set(m.groups.flatMap((g) => g.tags.map((t) => t.name)));
      m.groups = groups.map((g) => ({ ...g, id: g.id ?? id(), tags: g.tags.map((t) => ({ ...t, id: t.id ?? id() })) }));
      const after = new Set(m.groups.flatMap((g) => g.tags.map((t) => t.name)));
      const gone = [...before].filter((n) => !after.has(n)).sort();
      audit(user, 'update', 'machine', m.id);
      return { machine: machineView(m), warnings: gone.length ? [`Deleted ${gone.length} tag(s): ${gone.join(', ')}`] : [] };
    }],
    ['POST', /^\/admin\/machines\/(\d+)\/(enable|disable)$/, (req, res, url, p, mm) => {
      const { user } = admin(req, res, url, p);
      const m = findMachine(mm[1]);
      m.enabled = mm[2] === 'enable';
      audit(user, mm[2], 'machine', m.id);
      return machineView(m);
    }],
    ['POST', /^\/admin\/machines\/(\d+)\/retry$/, (req, res, url, p, mm) => {
      admin(req, res, url, p);
      findMachine(mm[1]);
      return [202, {}];
    }],
    ['DELETE', /^\/admin\/machines\/(\d+)$/, (req, res, url, p, mm) => {
      const { user } = admin(req, res, url, p);
      const m = findMachine(mm[1]);
      const logged = a.tables.filter((t) => t.columns.some((c) => m.groups.some((g) => g.tags.some((x) => x.id === c.tagId))));
      if (logged.length && url.searchParams.get('detachFromTables') !== 'true')
        throw new HttpError(409, 'TAG_IN_USE', `These tags are stored in data tables. Remove them from the tables first: ${logged.map((t) => t.name).join(', ')}`);
      a.machines = a.machines.filter((x) => x !== m);
      audit(user, 'delete', 'machine', m.id);
      return null;
    }],

    ['GET', /^\/app\/alarms$/, (req, res, url, p) => {
      const { user } = requireAuth(req, res, url, p);
      return { alarms: a.alarms.map((x) => ({ ...x, shelved: shelved(x), canAck: RANK[user.role] >= 1 && !x.acked })) };
    }],
    ['POST', /^\/app\/alarms\/ack$/, async (req, res, url, p) => {
      const { user } = requireAuth(req, res, url, p);
      const b = await readJSON(req);
      const keys = Array.isArray(b.keys) ? b.keys : [];
      if (keys.length === 0 || keys.length > 1000) throw invalid('keys', 'List 1 to 1000 alarms to acknowledge');
      if (RANK[user.role] < 1) throw new HttpError(403, 'FORBIDDEN', 'You need operate access to a page showing this alarm to acknowledge it.');
      let acked = 0;
      for (const al of a.alarms) {
        if (!keys.includes(al.key) || al.acked) continue;
        Object.assign(al, { acked: true, ackedAt: now(), ackedBy: user.username });
        event(al, 'ack', user.username, b.note ?? '');
        acked++;
      }
      a.alarms = a.alarms.filter((x) => x.active || !x.acked);
      if (acked) changed();
      return { acked, skipped: 0 };
    }],
    ['POST', /^\/app\/alarms\/shelve$/, async (req, res, url, p) => {
      const { user } = requireAuth(req, res, url, p);
      if (RANK[user.role] < 2) throw new HttpError(403, 'FORBIDDEN', 'Only a supervisor or administrator can shelve alarms.');
      const b = await readJSON(req);
      const minutes = Number(b.minutes ?? 0);
      if (!(minutes >= 0 && minutes <= 1440)) throw invalid('minutes', 'Shelve for 1 minute to 24 hours (0 unshelves)');
      if (minutes > 0 && !b.note) throw invalid('note', 'Say why the alarm is shelved');
      const al = a.alarms.find((x) => x.key === b.key);
      if (!al) throw new HttpError(404, 'NOT_FOUND', 'This alarm is no longer active.');
      if (minutes > 0) Object.assign(al, { shelvedUntil: new Date(Date.now() + minutes * 60_000).toISOString(), shelvedBy: user.username });
      else delete al.shelvedUntil;
      event(al, minutes > 0 ? 'shelve' : 'unshelve', user.username, b.note ?? '');
      changed();
      return null;
    }],
    ['GET', /^\/app\/alarms\/history$/, (req, res, url, p) => {
      requireAuth(req, res, url, p);
      return { events: a.events, truncated: false };
    }],
    ['GET', /^\/admin\/alarms$/, (req, res, url, p) => (admin(req, res, url, p), a.defs)],
    ['POST', /^\/admin\/alarms$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      if (!String(b.name ?? '').trim()) throw invalid('name', 'Give the alarm a name of 1 to 100 characters');
      if (b.condition !== 'comm' && !plant.byId.get(b.tagId)) throw invalid('tagId', 'Choose the tag the alarm watches');
      const d = { ...b, id: id(), tag: plant.byId.get(b.tagId)?.tag };
      a.defs.push(d);
      audit(user, 'create', 'alarm', d.id, { name: d.name });
      return [201, d];
    }],
    ['DELETE', /^\/admin\/alarms\/(\d+)$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const key = `def:${m[1]}`;
      const open = a.alarms.find((x) => x.key === key && (x.active || !x.acked));
      if (open && url.searchParams.get('force') !== '1')
        throw new HttpError(409, 'ALARM_OPEN', 'This alarm is active or not acknowledged yet. Deleting it acknowledges it in your name and removes it from the live alarm list.');
      a.alarms = a.alarms.filter((x) => x.key !== key);
      a.defs = a.defs.filter((d) => String(d.id) !== m[1]);
      audit(user, 'delete', 'alarm', m[1]);
      changed();
      return null;
    }],
    ['GET', /^\/admin\/alarm-audio$/, (req, res, url, p) => (admin(req, res, url, p), a.audio)],
    ['PUT', /^\/admin\/alarm-audio$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      if (!(b.volume >= 0 && b.volume <= 100)) throw invalid('volume', 'Volume is 0 to 100 %');
      a.audio = { ...DEFAULT_AUDIO, ...b, priorities: { ...DEFAULT_AUDIO.priorities, ...(b.priorities ?? {}) } };
      audit(user, 'update', 'alarm_audio', null);
      broadcast({ t: 'settings.updated' });
      return a.audio;
    }],
    ['GET', /^\/admin\/alarm-sounds$/, (req, res, url, p) => (admin(req, res, url, p), [])],

    ['GET', /^\/admin\/users$/, (req, res, url, p) => (admin(req, res, url, p), state.users.map(userView))],
    ['POST', /^\/admin\/users$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const username = String(b.username ?? '').trim();
      if (!USERNAME_RE.test(username)) throw invalid('username', '3–32 characters: letters, numbers, . _ or -, no spaces');
      if (typeof b.password !== 'string' || b.password.length < 10) throw invalid('password', 'Use at least 10 characters');
      if (state.users.some((u) => u.username.toLowerCase() === username.toLowerCase()))
        throw new HttpError(409, 'CONFLICT', 'A user with this name already exists', 'username');
      const u = { id: state.nextUserId++, createdAt: now(), username, password: b.password, role: b.role ?? 'user', displayName: b.displayName ?? '', email: b.email ?? '', mustChangePassword: b.mustChangePassword ?? true };
      state.users.push(u);
      audit(user, 'create', 'user', u.id, { username, role: u.role });
      return [201, userView(u)];
    }],
    ['PUT', /^\/admin\/users\/(\d+)$/, async (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const u = state.users.find((x) => String(x.id) === m[1]);
      if (!u) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      if (u.id === user.id && (b.disabled || (b.role && b.role !== 'admin'))) throw new HttpError(409, 'CANNOT_CHANGE_SELF', 'You cannot disable or demote your own account');
      for (const k of ['displayName', 'email', 'role', 'isKiosk', 'hideNavigation', 'disabled']) if (k in b) u[k] = b[k];
      audit(user, 'update', 'user', u.id);
      return userView(u);
    }],
    ['DELETE', /^\/admin\/users\/(\d+)$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const u = state.users.find((x) => String(x.id) === m[1]);
      if (!u) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      if (u.id === user.id) throw new HttpError(409, 'CANNOT_DELETE_SELF', 'You cannot delete your own account');
      if (u.role === 'admin' && state.users.filter((x) => x.role === 'admin' && !x.disabled).length <= 1)
        throw new HttpError(409, 'LAST_ADMIN', 'There must be at least one enabled admin');
      state.users = state.users.filter((x) => x !== u);
      audit(user, 'delete', 'user', u.id, { username: u.username });
      return null;
    }],
    ['POST', /^\/admin\/users\/(\d+)\/reset-password$/, async (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const u = state.users.find((x) => String(x.id) === m[1]);
      if (!u) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      u.password = randomBytes(7).toString('hex');
      u.mustChangePassword = true;
      audit(user, 'password_reset', 'user', u.id);
      return { password: u.password };
    }],

    ['GET', /^\/admin\/audit$/, (req, res, url, p) => {
      admin(req, res, url, p);
      const f = (k) => url.searchParams.get(k) ?? '';
      const items = a.audit.filter((e) => (!f('user') || e.username === f('user')) && (!f('action') || e.action === f('action')) && (!f('entity') || e.entity === f('entity')));
      return { items, nextCursor: null };
    }],
    ['POST', /^\/admin\/audit\/verify$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return { ok: true, rows: a.audit.length, message: 'Every entry matches the chain' };
    }],

    ['GET', /^\/admin\/api-keys$/, (req, res, url, p) => (admin(req, res, url, p), a.keys)],
    ['POST', /^\/admin\/api-keys$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const b = await readJSON(req);
      const name = String(b.name ?? '').trim();
      if (name.length < 1 || name.length > 60) throw invalid('name', 'Name the key after the system that uses it (1 to 60 characters)');
      const key = `tlv_${randomBytes(20).toString('hex')}`;
      const k = { id: id(), name, prefix: key.slice(0, 12), createdBy: user.username, createdAt: now(), expiresAt: b.expiresAt ?? null, lastUsedAt: null, revokedAt: null };
      a.keys.push(k);
      audit(user, 'create', 'api_key', k.id, { name });
      return [201, { ...k, key }];
    }],
    ['DELETE', /^\/admin\/api-keys\/(\d+)$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const k = a.keys.find((x) => String(x.id) === m[1]);
      if (!k) throw new HttpError(404, 'NOT_FOUND', 'API key not found.');
      k.revokedAt = now();
      audit(user, 'revoke', 'api_key', k.id);
      return null;
    }],

    ['GET', /^\/admin\/data-tables$/, (req, res, url, p) => (admin(req, res, url, p), a.tables.map((t) => strip(table(t))))],
    ['GET', /^\/admin\/data-tables\/(\d+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const t = a.tables.find((x) => String(x.id) === m[1]);
      if (!t) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      return strip(t);
    }],
    ['POST', /^\/admin\/data-tables(?:\/(\d+))?\/preview-ddl$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const stored = m[1] ? a.tables.find((x) => String(x.id) === m[1]) : null;
      return { ddl: resolveTable(await readJSON(req), stored).ddl };
    }],
    ['POST', /^\/admin\/data-tables$/, async (req, res, url, p) => {
      const { user } = admin(req, res, url, p);
      const { t, ddl } = resolveTable(await readJSON(req), null);
      if (a.tables.some((x) => x.name === t.name)) throw new HttpError(409, 'CONFLICT', 'A data table with this name already exists', 'name');
      t.id = id();
      a.tables.push(t);
      audit(user, 'create', 'data_table', t.id, { name: t.name });
      return [201, { table: strip(t), ddl }];
    }],
    ['PUT', /^\/admin\/data-tables\/(\d+)$/, async (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const i = a.tables.findIndex((x) => String(x.id) === m[1]);
      if (i < 0) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      const { t, ddl } = resolveTable(await readJSON(req), a.tables[i]);
      a.tables[i] = t;
      audit(user, 'update', 'data_table', t.id);
      return { table: strip(t), ddl };
    }],
    ['POST', /^\/admin\/data-tables\/(\d+)\/(enable|disable)$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      const t = a.tables.find((x) => String(x.id) === m[1]);
      if (!t) throw new HttpError(404, 'NOT_FOUND', 'Not found');
      t.enabled = m[2] === 'enable';
      audit(user, m[2], 'data_table', t.id);
      return strip(t);
    }],
    ['DELETE', /^\/admin\/data-tables\/(\d+)$/, (req, res, url, p, m) => {
      const { user } = admin(req, res, url, p);
      a.tables = a.tables.filter((x) => String(x.id) !== m[1]);
      audit(user, 'delete', 'data_table', m[1]);
      return { tableDropped: url.searchParams.get('dropTable') === 'true', ddl: [] };
    }],

    ['PUT', /^\/auth\/profile$/, async (req, res, url, p) => {
      const { user } = requireAuth(req, res, url, p);
      const b = await readJSON(req);
      for (const k of ['displayName', 'email', 'phone']) if (k in b) user[k] = String(b[k]).trim();
      audit(user, 'update', 'user', user.id);
      return { user: publicUser(user), passwordHint: '' };
    }],
  ];

  const handle = (req, res, url, p) => answerRoute(routes, sendJSON, req, res, url, p);

  return { handle, raiseAlarm, audit };
}
