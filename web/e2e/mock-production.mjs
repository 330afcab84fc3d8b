// The mock server's production-record and administration routes: energy, OEE,
// maintenance with its work orders, the shift
// logbook, record tables, runtime settings, help, backups, updates, outside databases
// and the system page. Enough for looking at the screens.

export function makeProduction({ HttpError, readJSON, requireAuth }) {
  const now = () => new Date().toISOString();
  const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();
  const p = {
    meters: [
      { id: 1, name: 'Main incomer', tagId: 11, utility: 'electricity', unit: 'kWh', method: 'counter', factor: 1, area: 'Plant', alert: true, dailyTarget: 4200, description: '', sortOrder: 0, tagPath: 'press_01.energy_kwh' },
      { id: 2, name: 'Compressor 1', tagId: 12, utility: 'air', unit: 'Nm³', method: 'rate', factor: 1, area: 'Utilities', alert: false, dailyTarget: null, description: '', sortOrder: 1, tagPath: 'comp_01.flow' },
    ],
    tariffs: [{ utility: 'electricity', price: 8.5, bands: [{ name: 'Peak', from: 18, to: 22, price: 11.2 }] }],
    workOrders: [
      { id: 7, machineId: 2, machineName: 'sim_01', planId: 2, title: 'Check belts', kind: 'preventive', priority: 'low', status: 'open', reason: 'calendar', assignedTo: null, assignedToName: '', dueAt: hoursAgo(48), instructions: 'Tension and wear of both drive belts.', notes: '', remarks: '', minutesSpent: null, spareParts: [], createdBy: 'system', createdAt: hoursAgo(120), updatedAt: hoursAgo(120), startedAt: null, completedAt: null, completedBy: '', overdue: true },
      { id: 8, machineId: 2, machineName: 'sim_01', planId: null, title: 'Coolant leak at the spindle', kind: 'breakdown', priority: 'high', status: 'in_progress', reason: '', assignedTo: 1, assignedToName: 'Plant Admin', dueAt: null, instructions: '', notes: 'Puddle under the machine at shift start', remarks: '', minutesSpent: null, spareParts: [], createdBy: 'op.raj', createdAt: hoursAgo(5), updatedAt: hoursAgo(4), startedAt: hoursAgo(4), completedAt: null, completedBy: '', overdue: false },
    ],
    logbook: [
      { id: 2, ts: hoursAgo(1), username: 'op.anna', category: 'handover', source: '', note: 'Line 2 running at full speed. Press 1 waits for the die change at 06:00.' },
      { id: 1, ts: hoursAgo(3), username: 'op.raj', category: 'maintenance', source: 'Press 1', note: 'Hydraulic leak at the lower cylinder, oil topped up.' },
    ],
    logbookConfig: {
      types: [
        { value: 'note', label: 'Note' },
        { value: 'handover', label: 'Shift handover' },
        { value: 'maintenance', label: 'Maintenance' },
        { value: 'quality', label: 'Quality check' },
        { value: 'safety', label: 'Safety / near-miss' },
        { value: 'incident', label: 'Incident' },
      ],
      retentionDays: 0,
      exportRoles: ['supervisor', 'admin'],
    },
    tables: [
      {
        id: 1,
        name: 'Oven checks',
        description: 'Temperature check of each batch',
        columns: [
          { key: 'batch', label: 'Batch', type: 'text', required: true, unique: true },
          { key: 'temp', label: 'Temperature', type: 'number', unit: '°C', min: 20, max: 90 },
          { key: 'ok', label: 'Passed', type: 'bool' },
        ],
        options: { approval: true },
        rows: 2,
      },
    ],
    rows: [
      { id: 2, data: { batch: 'B-16', temp: 81.5, ok: true }, status: 'draft', revision: 1, version: 1, createdAt: hoursAgo(2), createdBy: 'op.anna', updatedAt: hoursAgo(2), updatedBy: 'op.anna' },
      { id: 1, data: { batch: 'B-15', temp: 79, ok: true }, status: 'approved', revision: 1, version: 2, createdAt: hoursAgo(5), createdBy: 'op.raj', updatedAt: hoursAgo(4), updatedBy: 'sup.li' },
    ],
    settings: {
      appearance: 'pid',
      animations: true,
      idleMinutes: 30,
      idleEnabled: true,
      siteName: 'Riverside',
      allowedUrls: ['https://intranet.example/'],
      colorTokens: [{ name: 'water-line', value: '#1e88e5', label: 'Water' }],
      header: { hidden: ['split'], fill: '', text: '', logo: '', logoHeight: 0, page: '', sidebarPage: '' },
      writesEnabled: true,
    },
    backups: [{ name: '2026-12-16_020000', created: hoursAgo(20), size: 48_211_904, files: ['tolvane.dump', 'config.yaml', 'audit.anchor'] }],
    update: { polls: null },
    sql: [{ id: 1, name: 'ERP', engine: 'postgres', host: '127.0.0.1', port: 5432, database: 'erp', username: 'reader', passwordSet: true, tls: 'require', allowWrite: true, writeRole: 'supervisor' }],
  };
  const fig = (a, pf, q) => ({ start: hoursAgo(4), end: now(), label: 'Shift B', plannedHours: 8, runHours: 6.4, parts: 1520, rejects: 12, good: 1508, availability: a, performance: pf, quality: q, oee: (a * pf * q) / 10000 });
  const machines = [
    { machineId: 1, name: 'press_01', lineName: 'Line 1', state: 'running', status: 'online', missing: [], ...fig(88, 91, 99.2) },
    { machineId: 2, name: 'sim_01', lineName: '', state: 'stopped', status: 'online', missing: [], ...fig(64, 85, 98) },
  ];
  const period = { kind: 'shift', start: hoursAgo(4), end: new Date(Date.now() + 4 * 3600e3).toISOString(), label: 'Shift B, 16 Dec', shift: 'B' };
  const stops = [
    { start: hoursAgo(3), end: hoursAgo(2.6), minutes: 24, ongoing: false, reason: 'Material missing', machine: 'sim_01' },
    { start: hoursAgo(2), end: hoursAgo(1.8), minutes: 12, ongoing: false, reason: 'Tool change', machine: 'sim_01' },
    { start: hoursAgo(0.5), end: now(), minutes: 30, ongoing: true, reason: 'Material missing', machine: 'sim_01' },
  ];
  const series = (n, base) => Array.from({ length: n }, (_, i) => ({ start: hoursAgo(n - i), label: `${String(i).padStart(2, '0')}:00`, consumption: base + Math.round(Math.sin(i / 2) * base * 0.3), cost: (base + i) * 8.5, ...(i === 18 ? { over: true } : {}) }));

  const json = (res, status, v) => {
    res.statusCode = status;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(v) + '\n');
    return true;
  };

  async function handle(req, res, url, path) {
    const key = `${req.method} ${path}`;
    const mine = /^\/(energy|maintenance|app\/oee|app\/logbook|app\/record-tables|admin\/record-tables|admin\/logbook|admin\/settings$|app\/help|admin\/backups|admin\/update|admin\/sql-connections|sql\/|admin\/system|admin\/diagnostics)/.test(path);
    if (!mine) return false;
    requireAuth(req, res, url, path);
    switch (key) {
      case 'GET /energy/meters':
        return json(res, 200, p.meters);
      case 'GET /energy/tariffs':
        return json(res, 200, p.tariffs);
      case 'GET /energy/options':
        return json(res, 200, { tags: [{ id: 11, name: 'press_01.energy_kwh', unit: 'kWh', logged: true }], machines: [{ id: 1, name: 'press_01' }], lines: [] });
      case 'GET /energy/settings':
        return json(res, 200, { alertEmails: ['energy@plant.example'], systemRules: true, currency: 'INR' });
      case 'GET /energy/events':
        return json(res, 200, [{ meterId: 1, meterName: 'Main incomer', day: '2026-12-15', consumption: 4630, target: 4200, unit: 'kWh', notified: true }]);
      case 'GET /energy/summary':
        return json(res, 200, {
          period: url.searchParams.get('period') ?? 'today',
          label: 'Today',
          from: hoursAgo(23),
          to: now(),
          bucket: 'hour',
          cost: 36210.5,
          currency: 'INR',
          utilities: [
            { utility: 'electricity', name: 'Electricity', unit: 'kWh', consumption: 4102.4, cost: 34870, meters: 1 },
            { utility: 'air', name: 'Compressed air', unit: 'Nm³', consumption: 1340, cost: 1340.5, meters: 1 },
          ],
          meters: [
            { ...p.meters[0], consumption: 4102.4, cost: 34870, target: 4200, over: false, overDays: 1, series: series(24, 170) },
            { ...p.meters[1], consumption: 1340, cost: 1340.5, over: false, overDays: 0, series: series(24, 56) },
          ],
        });
      case 'GET /app/oee':
        return json(res, 200, { period, settings: { good: 85, fair: 60 }, machines, lines: [{ lineId: 1, name: 'Line 1', machines: [1], ...fig(88, 91, 99.2) }], now: now(), canConfigure: true });
      case 'GET /app/oee/config':
        return json(res, 200, {
          configs: [{ machineId: 1, runningTagId: 21, countTagId: 22, countIsGood: false, rejectTagId: 0, idealPerHour: 250, plannedShifts: null, reasonTagId: 0, reasonCodes: null, minStopMinutes: 2 }],
          settings: { good: 85, fair: 60 },
          machines: [
            { id: 1, name: 'press_01', lineName: 'Line 1' },
            { id: 2, name: 'sim_01', lineName: '' },
          ],
          tags: [
            { id: 21, machine: 'press_01', name: 'running', dataType: 'BOOL', unit: '', logged: true },
            { id: 22, machine: 'press_01', name: 'parts', dataType: 'UINT32', unit: '', logged: true },
            { id: 31, machine: 'sim_01', name: 'running', dataType: 'BOOL', unit: '', logged: true },
            { id: 32, machine: 'sim_01', name: 'parts', dataType: 'UINT32', unit: '', logged: false },
          ],
          shifts: [
            { name: 'A', start: '06:00' },
            { name: 'B', start: '14:00' },
            { name: 'C', start: '22:00' },
          ],
        });
      case 'GET /maintenance/overview':
        return json(res, 200, { open: 3, inProgress: 1, overdue: 1, mine: 0, dueSoon: 2, canManage: true, canWork: true });
      case 'GET /maintenance/options':
        return json(res, 200, { machines: [{ id: 2, name: 'sim_01', tags: [{ id: 31, name: 'running', dataType: 'BOOL' }, { id: 33, name: 'counter', dataType: 'UINT16' }] }], users: [{ id: 1, name: 'Plant Admin', role: 'admin' }] });
      case 'GET /maintenance/plans':
        return json(res, 200, [
          { id: 1, machineId: 2, machineName: 'sim_01', task: 'Grease the spindle', instructions: '', priority: 'medium', enabled: true, intervalCount: null, intervalUnit: null, runHours: null, runTagId: null, runTagName: '', countLimit: 5000, countTagId: 33, countTagName: 'counter', leadDays: 0, leadHours: 0, leadCount: 500, assignTo: null, assignToName: '', lastDoneAt: hoursAgo(48), hoursUsed: 0, countUsed: 4620, usageError: '', due: { state: 'soon', reason: '380 counts left', countLeft: 380 }, openWorkOrderId: null },
          { id: 2, machineId: 2, machineName: 'sim_01', task: 'Check belts', instructions: '', priority: 'low', enabled: true, intervalCount: 1, intervalUnit: 'month', runHours: null, runTagId: null, runTagName: '', countLimit: null, countTagId: null, countTagName: '', leadDays: 3, leadHours: 0, leadCount: 0, assignTo: null, assignToName: '', lastDoneAt: hoursAgo(700), hoursUsed: 0, countUsed: 0, usageError: '', due: { state: 'overdue', reason: 'due 2 days ago', nextDueAt: hoursAgo(48) }, openWorkOrderId: 7 },
        ]);
      case 'GET /maintenance/work-orders': {
        const want = (url.searchParams.get('status') ?? '').split(',').filter(Boolean);
        return json(res, 200, p.workOrders.filter((o) => want.length === 0 || want.includes(o.status)));
      }
      case 'POST /maintenance/work-orders': {
        const b = await readJSON(req);
        if (!String(b.title ?? '').trim()) throw new HttpError(422, 'VALIDATION_FAILED', 'Describe the work in 1 to 120 characters', 'title');
        const kind = b.kind || 'breakdown';
        const o = { id: Math.max(0, ...p.workOrders.map((x) => x.id)) + 1, machineId: b.machineId, machineName: 'sim_01', planId: null, title: String(b.title).trim(), kind, priority: b.priority || (kind === 'breakdown' ? 'high' : 'medium'), status: 'open', reason: '', assignedTo: b.assignedTo ?? null, assignedToName: b.assignedTo ? 'Plant Admin' : '', dueAt: null, instructions: '', notes: b.notes ?? '', remarks: '', minutesSpent: null, spareParts: [], createdBy: 'admin', createdAt: now(), updatedAt: now(), startedAt: null, completedAt: null, completedBy: '', overdue: false };
        p.workOrders.push(o);
        return json(res, 201, o);
      }
      case 'GET /maintenance/report':
        return json(res, 200, [{ start: hoursAgo(400), label: 'Dec 2026', raised: 9, done: 6, doneLate: 1, overdue: 1, cancelled: 1, minutes: 540 }]);
      case 'GET /app/logbook':
        return json(res, 200, p.logbook);
      case 'POST /app/logbook': {
        const b = await readJSON(req);
        const e = { id: p.logbook.length + 1, ts: now(), username: 'admin', category: b.category, source: b.source ?? '', note: String(b.note ?? '').trim() };
        if (!e.note) throw new HttpError(422, 'VALIDATION_FAILED', 'Write a note of 1 to 2000 characters', 'note');
        p.logbook.unshift(e);
        return json(res, 201, e);
      }
      case 'GET /app/logbook/config':
        return json(res, 200, { ...p.logbookConfig, canExport: true });
      case 'GET /admin/record-tables':
        return json(res, 200, p.tables);
      case 'GET /admin/settings':
        return json(res, 200, p.settings);
      case 'GET /app/help':
        return json(res, 200, { built: '2026-12-16', computer: 'plant-pc-01', contact: { name: 'Kelvanor support', phone: '+91 20 5555 0100', whatsapp: '', email: 'support@kelvanor.example', hours: 'Mon–Sat 08:00–20:00', website: '', address: '' }, role: 'admin', site: 'Riverside', user: 'admin', version: '1.4.0' });
      case 'GET /admin/backups':
        return json(res, 200, { backups: p.backups, status: { running: false, lastOk: hoursAgo(20), lastTry: hoursAgo(20), dir: '/var/lib/tolvane/backups', pgDump: '/usr/lib/postgresql/15/bin/pg_dump', settings: { enabled: true, time: '02:00', keep: 7, dir: '', archive: false } } });
      case 'GET /admin/update': {
        // After an install: two answers while the helper runs, three while the server is
        // down, then the new version that did not come up healthy and was put back.
        const u = p.update;
        const base = { current: '1.4.0', folder: '/var/lib/tolvane/updates', onlineConfigured: false, available: { version: '1.4.1', source: 'folder', file: 'tolvane-1.4.1.kpkg', size: 31_000_000, notes: 'Fixes the trend zoom.' }, rejected: [{ file: 'tolvane-1.3.9.kpkg', reason: 'Version 1.3.9 is not newer than the installed 1.4.0' }], checkedAt: hoursAgo(1), installing: false, pair: false };
        if (u.polls === null) return json(res, 200, base);
        u.polls++;
        if (u.polls <= 2) return json(res, 200, { ...base, installing: true, target: '1.4.1' });
        if (u.polls <= 5) throw new HttpError(503, 'SERVICE_STARTING', 'The server is starting');
        return json(res, 200, { ...base, last: { from: '1.4.0', to: '1.4.1', ok: false, message: 'Kelvanor 1.4.1 did not answer healthy within 3 minutes. Version 1.4.0 was put back (its program files were restored).', at: now(), rolledBack: true } });
      }
      case 'POST /admin/update/install': {
        const b = await readJSON(req);
        if (b.version !== '1.4.1') throw new HttpError(409, 'UPDATE_GONE', 'this update is no longer available; check again');
        p.update.polls = 0;
        return json(res, 202, { current: '1.4.0', folder: '/var/lib/tolvane/updates', onlineConfigured: false, available: null, rejected: [], installing: true, target: '1.4.1', pair: false });
      }
      case 'GET /admin/sql-connections':
        return json(res, 200, p.sql);
      case 'GET /sql/connections/1/tables':
        return json(res, 200, [{ schema: 'public', name: 'orders', view: false }, { schema: 'public', name: 'items', view: false }]);
      case 'GET /sql/connections/1/columns':
        return json(res, 200, [{ name: 'id', type: 'integer', class: 'int', nullable: false, key: true }, { name: 'item', type: 'text', class: 'text', nullable: false, key: false }, { name: 'qty', type: 'integer', class: 'int', nullable: true, key: false }]);
      case 'POST /sql/connections/1/read':
        return json(res, 200, { columns: [{ name: 'id' }, { name: 'item' }, { name: 'qty' }], rows: [[1, 'Bolt M8', 400], [2, 'Nut M8', 380], [3, 'Washer', null]], total: 3, page: 1, pageSize: 50 });
      case 'GET /admin/system':
        return json(res, 200, {
          server: 'Riverside',
          build: '1.4.0',
          startedAt: hoursAgo(26),
          uptimeSeconds: 93600,
          services: [
            { id: 'acquisition', state: 'running', since: hoursAgo(26), restarts: 0 },
            { id: 'history', state: 'running', since: hoursAgo(26), restarts: 0 },
            { id: 'alarms', state: 'running', since: hoursAgo(26), restarts: 1 },
            { id: 'control', state: 'running', since: hoursAgo(26) },
          ],
          app: { cpuPercent: 6.2, memBytes: 312_000_000, memPercent: 3.9, storageBytes: 2_400_000_000 },
          database: { sizeBytes: 2_100_000_000, connections: 9, maxConnections: 100, poolInUse: 2, poolMax: 20, tables: [{ name: 'tag_values', bytes: 1_800_000_000, rows: 31_000_000 }] },
          connections: { browsers: 4, mqttClients: 1 },
        });
      default:
        if (/^GET \/app\/record-tables\/\d+$/.test(key)) {
          const t = p.tables[0];
          return json(res, 200, { table: t, perms: { canAdd: true, canEdit: true, canDelete: true, canApprove: true, canImport: true, editable: t.columns.map((c) => c.key), role: 'admin' } });
        }
        if (/^POST \/app\/record-tables\/\d+\/query$/.test(key)) return json(res, 200, { rows: p.rows, total: p.rows.length, offset: 0 });
        if (/^GET \/admin\/record-tables\/\d+$/.test(key)) return json(res, 200, p.tables[0]);
        if (/^GET \/app\/oee\/machines\/\d+$/.test(key))
          return json(res, 200, { period, settings: { good: 85, fair: 60 }, name: 'sim_01', summary: machines[1], machines: [machines[1]], hours: Array.from({ length: 8 }, (_, i) => ({ ...fig(50 + i * 5, 85, 98), label: `${14 + i}:00` })), stops, hasReasons: true, now: now() });
        if (/^PUT \/maintenance\/work-orders\/\d+$/.test(key)) {
          const o = p.workOrders.find((x) => x.id === Number(path.split('/').pop()));
          if (!o) throw new HttpError(404, 'NOT_FOUND', 'Not found');
          const b = await readJSON(req);
          for (const k of ['notes', 'remarks', 'spareParts', 'minutesSpent']) if (b[k] !== undefined) o[k] = b[k];
          if (b.status === 'in_progress' && o.status !== 'in_progress') Object.assign(o, { status: 'in_progress', startedAt: o.startedAt ?? now() });
          if (b.status === 'done') Object.assign(o, { status: 'done', completedAt: now(), completedBy: 'admin', overdue: false });
          if (b.status === 'cancelled') Object.assign(o, { status: 'cancelled', overdue: false });
          o.updatedAt = now();
          return json(res, 200, o);
        }
        if (key === 'GET /admin/system/events' || key === 'GET /admin/system/logs') return json(res, 200, []);
        throw new HttpError(404, 'NOT_FOUND', 'No such API endpoint');
    }
  }
  return { handle };
}
