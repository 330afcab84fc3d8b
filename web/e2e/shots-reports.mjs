// Screenshots of the protocol, publishing, report and report-dashboard screens at
// 1280x800 against the mock server, with the answers of those routes given here in the
// real server's words, for looking at the design.
//
//   node e2e/shots-reports.mjs [output folder, default /tmp/kel-shots-reports]
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, openScreen, signIn } from './browser.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const out = process.argv[2] ?? '/tmp/kel-shots-reports';
await mkdir(out, { recursive: true });
const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

const THUMB = '3F2A9C0011223344556677889900AABBCCDDEEFF';
const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();

const PROTOCOLS = [
  { id: 'modbus_tcp', name: 'Modbus TCP', detail: '', available: true, transport: 'tcp', items: false, unitId: true, defaultPort: 502 },
  { id: 'opcua', name: 'OPC UA', detail: 'PLCs with OPC UA, SCADA and OPC servers', available: true, itemHint: 'ns=2;s=Line1.Speed', browse: true, transport: 'endpoint', items: true, unitId: false, settings: ['endpoint', 'securityPolicy', 'securityMode', 'username', 'password', 'subscribe', 'serverThumbprint'] },
  { id: 'logix', name: 'Logix (EtherNet/IP)', detail: 'ControlLogix, CompactLogix', available: true, itemHint: 'Program:Main.Speed', browse: true, transport: 'tcp', items: true, unitId: false, defaultPort: 44818, settings: ['path'] },
  { id: 'mqtt', name: 'MQTT', detail: 'IoT gateways, brokers, plain topics or Sparkplug B', available: true, itemHint: 'plant/line1/temp', browse: true, transport: 'endpoint', items: true, unitId: false, settings: ['endpoint', 'username', 'password', 'clientId', 'sparkplug'] },
  { id: 'snmp', name: 'SNMP', detail: 'UPS, switches, PDUs', available: true, itemHint: '1.3.6.1.2.1.1.3.0', transport: 'tcp', items: true, unitId: false, defaultPort: 161, settings: ['version', 'community', 'username', 'authProtocol', 'authPassword', 'privProtocol', 'privPassword'] },
  { id: 'rest', name: 'REST / JSON', detail: 'Web APIs of gateways and meters', available: true, itemHint: '/status#$.temp', transport: 'endpoint', items: true, unitId: false, settings: ['endpoint', 'authType', 'username', 'password', 'token', 'apiKeyHeader', 'apiKey', 'headers'], readOnly: true },
];

const TAGS = [
  { id: 11, name: 'temperature', fullName: 'sim_01.temperature', machineId: 1, machineName: 'sim_01', lineName: 'Line 1' },
  { id: 12, name: 'speed', fullName: 'sim_01.speed', machineId: 1, machineName: 'sim_01', lineName: 'Line 1' },
  { id: 13, name: 'parts', fullName: 'sim_01.parts', machineId: 1, machineName: 'sim_01', lineName: 'Line 1' },
];

const REPORT = { id: 4, name: 'Line 1 daily', period: 'day', rowsPer: 'hour', columns: [{ tagId: 11, fn: 'avg', label: 'Temperature', decimals: 1 }, { tagId: 12, fn: 'max', label: 'Top speed', decimals: 0 }], schedule: true, email: ['shift@plant.example'], enabled: true, brand: {}, requiresApproval: true };
const day = 86_400_000;
const RUNS = [
  { id: 31, reportId: 4, periodStart: iso(now - day), periodEnd: iso(now), createdAt: iso(now), file: 'line1/2026-12-16.csv', emailed: false, status: 'waiting_approval', signatures: [{ id: 1, runId: 31, username: 'admin', meaning: 'Reviewed', reason: 'checked the shift figures', fileHash: 'ab', signedAt: iso(now - 60_000), valid: true }] },
  { id: 30, reportId: 4, periodStart: iso(now - 2 * day), periodEnd: iso(now - day), createdAt: iso(now - day), file: 'line1/2026-12-15.csv', emailed: true, status: 'waiting_review', signatures: [] },
];
const RESULT = {
  report: 'Line 1 daily',
  from: iso(now - day),
  to: iso(now),
  title: 'Line 1 daily — 16 Dec 2026',
  header: ['Period', 'Temperature', 'Top speed'],
  labels: ['06:00', '07:00', '08:00', '09:00'],
  rows: [
    [61.2, 1480],
    [63.9, 1502],
    [null, 1499],
    [64.4, 1510],
  ],
  total: [63.2, 1510],
  decimals: [1, 0],
};

const DASH = {
  id: 7,
  folderId: 2,
  name: 'Line 1 overview',
  version: 3,
  updatedAt: iso(now - 3_600_000),
  updatedBy: 'admin',
  favourite: true,
  definition: {
    tabs: [
      {
        id: 't1',
        name: 'Overview',
        widgets: [
          { id: 'w1', kind: 'kpi', x: 0, y: 0, w: 3, h: 4, title: 'Average speed', props: { tags: [{ tagId: 12 }], unit: 'rpm', decimals: 0, compare: true } },
          { id: 'w4', kind: 'gauge', x: 3, y: 0, w: 3, h: 4, title: 'Oven temperature', props: { tags: [{ tagId: 11 }], unit: '°C', min: 0, max: 120, thresholds: [{ from: 0, color: '#2f9e44' }, { from: 90, color: '#e03131' }] } },
          { id: 'w5', kind: 'status', x: 6, y: 0, w: 2, h: 4, title: 'Pump', props: { tags: [{ tagId: 13 }], onText: 'Running', offText: 'Stopped' } },
          { id: 'w6', kind: 'pie', x: 8, y: 0, w: 4, h: 8, title: 'Energy by press', props: { tags: [{ tagId: 11, label: 'Press 1' }, { tagId: 12, label: 'Press 2' }], fn: 'sum' } },
          { id: 'w2', kind: 'trend', x: 0, y: 4, w: 8, h: 8, title: 'Temperature', props: { tags: [{ tagId: 11 }, { tagId: 12 }] } },
          { id: 'w7', kind: 'bar', x: 8, y: 8, w: 4, h: 8, title: 'Speed per hour', props: { tags: [{ tagId: 12 }], fn: 'max', bucket: 'hour', ownTime: '12h' } },
          { id: 'w8', kind: 'xy', x: 0, y: 12, w: 8, h: 8, title: 'Speed against temperature', props: { tableId: 5, xColumn: 'temperature', yColumn: 'speed', groupColumn: 'line', legend: 'Line {group}', lineStyle: 'points', refLines: [{ axis: 'y', value: 1500, color: '#e03131' }] } },
          { id: 'w9', kind: 'table', x: 8, y: 16, w: 4, h: 8, title: 'Hourly averages', props: { tags: [{ tagId: 11 }, { tagId: 12 }], bucket: 'hour', ownTime: '6h', decimals: 1 } },
          { id: 'w3', kind: 'rows', x: 0, y: 24, w: 12, h: 10, title: 'Logged rows', props: { tableId: 5 } },
        ],
      },
      {
        id: 't2',
        name: 'Handover',
        widgets: [
          { id: 'f1', kind: 'fields', x: 0, y: 0, w: 8, h: 4, title: 'Shift', props: { across: 3, fields: [{ label: 'Operator', source: 'input' }, { label: 'Shift', source: 'input' }, { label: 'Printed', source: 'made' }, { label: 'Line', source: 'text', text: 'Line 1' }, { label: 'Top speed', source: 'tag', tagId: 12, fn: 'max' }] } },
          { id: 'c1', kind: 'checks', x: 8, y: 0, w: 4, h: 4, title: 'Area clean', props: { options: ['Yes', 'No', 'Not checked'] } },
          { id: 'g1', kind: 'grid', x: 0, y: 4, w: 12, h: 8, title: 'Torque checks', props: { rowCount: 4, rowTexts: { 1: ['Bolt A', 'Bolt B', 'Bolt C', 'Bolt D'] }, gridColumns: [{ name: 'No', kind: 'no' }, { name: 'Point', kind: 'text' }, { name: 'First (Nm)', kind: 'number' }, { name: 'Second (Nm)', kind: 'number' }, { name: 'Mean', kind: 'avg', of: [2, 3], decimals: 1 }, { name: 'Against 50 Nm', kind: 'dev', of: [4], ref: 50, decimals: 1 }, { name: 'Result', kind: 'select', options: ['OK', 'Redo'] }] } },
          { id: 's1', kind: 'signatures', x: 0, y: 12, w: 12, h: 4, title: 'Signed', props: { boxes: ['Operator', 'Shift leader'] } },
        ],
      },
    ],
    filters: [{ id: 'line', name: 'Line', tableId: 5, column: 'line', op: '=', value: '' }],
  },
};
// Hourly buckets and history points over the asked range, shaped as the server gives them.
function aggregate(id, u) {
  const from = Date.parse(u.searchParams.get('from')), to = Date.parse(u.searchParams.get('to'));
  const step = u.searchParams.get('bucket') === 'day' ? day : 3_600_000;
  const buckets = [];
  for (let t = Math.floor(from / step) * step, i = 0; t < to && i < 400; t += step, i++) {
    const d = new Date(t);
    buckets.push({ start: iso(t), end: iso(t + step), label: `${String(d.getHours()).padStart(2, '0')}:00`, value: id === 11 ? 62 + Math.sin(i / 3) * 6 : 1480 + (i % 7) * 9, n: 60 });
  }
  return { tagId: id, table: 'line1', bucket: u.searchParams.get('bucket'), fn: u.searchParams.get('fn'), unit: id === 11 ? '°C' : 'rpm', buckets };
}
function history(id, u) {
  const from = Date.parse(u.searchParams.get('from')), to = Date.parse(u.searchParams.get('to'));
  const n = 300;
  const points = Array.from({ length: n }, (_, i) => {
    const t = from + ((to - from) * i) / n;
    return [Math.round(t), id === 11 ? 62 + Math.sin(i / 20) * 6 : 60 + Math.cos(i / 25) * 8];
  });
  return { tagId: id, table: 'line1', column: 'c', from: iso(from), to: iso(to), bucketMs: 0, gapMs: 0, points };
}
const ROWS = {
  columns: [
    { name: 'ts', type: 'timestamptz', active: true },
    { name: 'temperature', type: 'double precision', active: true },
    { name: 'speed', type: 'double precision', active: true },
  ],
  rows: Array.from({ length: 12 }, (_, i) => [iso(now - i * 60_000), 60 + Math.sin(i) * 4, 1480 + i * 3]),
  quality: [],
  nextCursor: 'c2',
};

const UA_MACHINE = {
  id: 99, name: 'press_ua', lineId: null, protocol: 'opcua', ip: '', port: 0, unitId: 0, scanMs: 1000, timeoutMs: 1000, addressBase: 0, supportsMaskWrite: false,
  enabled: true, simulated: false, internal: false, description: '', createdAt: iso(now), updatedAt: iso(now), status: 'online', lastSeen: iso(now), latencyMs: 12, errorCode: '',
  settings: { endpoint: 'opc.tcp://127.0.0.1:4840', securityPolicy: 'None', securityMode: 'None' }, secretsSet: [],
  groups: [{ id: 1, name: 'Items', registerType: 'items', startAddress: 0, endAddress: 0, sortOrder: 0, tags: [] }],
};
const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
const refusal = (field, message, status = 422) => json({ error: { code: 'VALIDATION_FAILED', message, field, details: [{ field, message }] } }, status);

async function fake(page, pdf) {
  await page.route(/\/api\/v1\/(admin\/(machines\/99$|protocols|test-connection|browse|integrations|reports|dashboards|tags|dashboard-folders|live$)|report-dashboards)/, async (route) => {
    const req = route.request();
    const u = new URL(req.url());
    const p = u.pathname.replace('/api/v1', '');
    const m = req.method();
    const body = req.postDataJSON?.() ?? null;
    if (p === '/admin/protocols') return route.fulfill(json(PROTOCOLS));
    if (p === '/admin/tags') return route.fulfill(json(TAGS));
    let t = /^\/admin\/tags\/(\d+)\/(aggregate|history)$/.exec(p);
    if (t) return route.fulfill(json(t[2] === 'aggregate' ? aggregate(Number(t[1]), u) : history(Number(t[1]), u)));
    if (p === '/admin/live') return route.fulfill(json({ machines: [], values: [{ tagId: 11, machine: 'sim_01', tag: 'temperature', ts: now, v: 64.2, q: 'good' }, { tagId: 13, machine: 'sim_01', tag: 'pump', ts: now, v: true, q: 'good' }] }));
    const DOC = { id: 3, dashboardId: 7, title: 'Night shift 15 Dec', from: iso(now - 2 * day), to: iso(now - day), createdAt: iso(now - day), createdBy: 'anna' };
    if (p === '/report-dashboards/7/documents' && m === 'GET') return route.fulfill(json([DOC]));
    if (p === '/report-dashboards/7/documents' && m === 'POST') return route.fulfill(json({ ...DOC, id: 4, title: body.title, from: body.from, to: body.to, createdAt: iso(now), createdBy: 'admin' }, 201));
    if (p === '/report-dashboards/documents/3') return route.fulfill(json({ ...DOC, values: {} }));
    if (p === '/report-dashboards/7/tables/5/values') return route.fulfill(json({ values: ['1', '2'] }));
    const wid = /^\/report-dashboards\/7\/widgets\/(\w+)$/.exec(p);
    if (wid) {
      const figures = { w1: { value: 1493.6, unit: 'rpm', before: 1451.2 }, w4: { value: 64.2, unit: '°C' }, w5: { value: 1 } };
      return route.fulfill(figures[wid[1]] ? json(figures[wid[1]]) : json({ error: { code: 'NOT_FOUND', message: 'Not found' } }, 404));
    }
    if (p === '/report-dashboards/7/tables/5/xy') {
      const line = JSON.parse(u.searchParams.get('where') ?? '[]')[0]?.values?.[0];
      const points = Array.from({ length: 240 }, (_, i) => [now - i * 60_000, 55 + (i % 40) / 2, 1450 + ((i * 37) % 100) + (i % 2) * 30, String(1 + (i % 2))]).filter((x) => !line || x[3] === line);
      return route.fulfill(json({ points, truncated: false }));
    }
    if (p === '/admin/machines/99') return route.fulfill(json(UA_MACHINE));
    if (p === '/admin/test-connection') {
      const s = body?.settings ?? {};
      if (s.serverThumbprint) return route.fulfill(json({ ok: true, latencyMs: 38, message: 'Connected 38 ms' }));
      return route.fulfill(json({ ok: false, latencyMs: 0, errorCode: 'NOT_SUPPORTED', message: `The server's certificate is not trusted yet (thumbprint ${THUMB}, valid until 2046-12-16). Check it, then trust it in the machine's OPC UA settings.` }));
    }
    if (p === '/admin/browse') {
      const at = body?.path ?? '';
      const nodes =
        at === ''
          ? [
              { address: 'i=2253', name: 'Server', folder: true },
              { address: 'ns=2;s=Line1', name: 'Line1', folder: true },
            ]
          : at === 'ns=2;s=Line1'
            ? [
                { address: 'ns=2;s=Line1.Mixer', name: 'Mixer', folder: true },
                { address: 'ns=2;s=Line1.Speed', name: 'Speed', dataType: 'FLOAT64', writable: false },
              ]
            : [
                { address: 'ns=2;s=Line1.Mixer.Temperature', name: 'Temperature', dataType: 'FLOAT32' },
                { address: 'ns=2;s=Line1.Mixer.SetPoint', name: 'SetPoint', dataType: 'FLOAT32', writable: true },
                { address: 'ns=2;s=Line1.Mixer.Running', name: 'Running', dataType: 'BOOL' },
              ];
      return route.fulfill(json({ nodes }));
    }
    if (p === '/admin/integrations/mqtt') return route.fulfill(json({ running: true, tcpListen: '127.0.0.1:1883', clients: 2, username: 'tolvane', tagTopic: 'uns/north/<line>/<machine>/<tag>', statusTopic: 'sys/machines/<machine>/status', sparkplugTopic: 'spBv1.0/Kelvanor/+/north/#' }));
    if (p === '/admin/integrations/opcua') return route.fulfill(json({ running: true, endpoint: 'opc.tcp://127.0.0.1:4840', security: 'encrypted', tags: 142 }));
    if (p === '/admin/reports' && m === 'GET') return route.fulfill(json([REPORT, { ...REPORT, id: 5, name: 'Energy weekly', period: 'week', rowsPer: 'day', requiresApproval: false, schedule: false, trigger: { tagId: 13, when: 'rising' } }]));
    if (p === '/admin/reports/preview') return route.fulfill(json(RESULT));
    if (p === '/admin/reports/4/runs') return route.fulfill(json(RUNS));
    if (/^\/admin\/reports\/runs\/\d+\/sign$/.test(p)) return route.fulfill(refusal('password', 'The password is not correct; the report was not signed.'));
    if (p === '/report-dashboards') return route.fulfill(json({ folders: [{ id: 2, parentId: null, name: 'Production' }, { id: 3, parentId: 2, name: 'Line 1' }, { id: 4, parentId: null, name: 'Energy' }], dashboards: [{ ...DASH, definition: undefined }, { ...DASH, id: 8, name: 'Shift handover', favourite: true, folderId: null }, { ...DASH, id: 9, name: 'Press output', favourite: false }] }));
    if (p === '/report-dashboards/7') return route.fulfill(json(DASH));
    if (p === '/report-dashboards/7/tables/5/rows') return route.fulfill(json(ROWS));
    if (p === '/report-dashboards/7/pdf') return route.fulfill({ status: 200, contentType: 'application/pdf', headers: { 'Content-Disposition': 'inline; filename="Line 1 overview.pdf"' }, body: pdf });
    if (p === '/admin/dashboards/7/versions') return route.fulfill(json([{ version: 3, savedAt: iso(now - 3_600_000), savedBy: 'admin' }, { version: 2, savedAt: iso(now - day), savedBy: 'anna' }]));
    if (p === '/admin/dashboards/7' && m === 'PUT') return route.fulfill(refusal('definition.tabs[0].widgets[1]', 'The widget is outside the grid'));
    return route.fulfill(json({ error: { code: 'NOT_FOUND', message: 'Not found' } }, 404));
  });
}

const pdf = await readFile(process.env.KEL_SAMPLE_PDF ?? '/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf').catch(() => Buffer.from('%PDF-1.4\n%%EOF\n'));
const seeded = await startMockServer({ seed: true, dist: process.env.KEL_DIST });
const b = await launch({ width: 1280, height: 800 });
const { page } = b;
try {
  await fake(page, pdf);
  await signIn(page, seeded.url, { username: 'admin', password: SEED_PASSWORD });

  await openScreen(page, 'Devices & tags');
  await page.getByRole('button', { name: 'New machine' }).click();
  const dlg = page.getByRole('dialog');
  await dlg.getByLabel('Protocol', { exact: true }).selectOption('opcua');
  await dlg.getByLabel('Name', { exact: true }).fill('press_ua');
  await dlg.getByLabel('Endpoint address').fill('opc.tcp://127.0.0.1:4840');
  await dlg.getByLabel('Security policy').selectOption('Basic256Sha256');
  await dlg.getByLabel('Security mode').selectOption('SignAndEncrypt');
  await dlg.getByRole('button', { name: 'Test connection' }).click();
  await dlg.getByRole('button', { name: 'Trust this server' }).waitFor();
  await dlg.getByRole('button', { name: 'Trust this server' }).scrollIntoViewIfNeeded();
  await shot(page, 'opcua-trust');
  await dlg.getByRole('button', { name: 'Trust this server' }).click();
  await dlg.getByText('Connected 38 ms').waitFor();
  await shot(page, 'opcua-trusted');
  await dlg.getByLabel('Protocol', { exact: true }).selectOption('snmp');
  await dlg.getByLabel('Version', { exact: true }).selectOption('3');
  await dlg.getByLabel('Authentication protocol').selectOption('SHA256');
  await dlg.getByLabel('Privacy protocol').selectOption('AES');
  await dlg.getByRole('button', { name: 'Create machine' }).click();
  await shot(page, 'snmp-v3');
  await dlg.getByLabel('Protocol', { exact: true }).selectOption('rest');
  await dlg.getByLabel('Authentication', { exact: true }).selectOption('apiKey');
  await shot(page, 'rest');
  await page.keyboard.press('Escape');

  await page.goto(`${seeded.url}/admin/machines/99`);
  await page.getByRole('button', { name: 'Browse the device' }).click();
  await page.getByRole('button', { name: 'Line1 ▸' }).click();
  await page.getByRole('button', { name: 'Mixer ▸' }).click();
  await page.getByRole('checkbox', { name: 'Choose Temperature' }).check();
  await page.getByRole('checkbox', { name: 'Choose SetPoint' }).check();
  await page.getByRole('region', { name: 'Browse the device' }).scrollIntoViewIfNeeded();
  await shot(page, 'browse-tree');

  await openScreen(page, 'Publishing (MQTT, OPC UA)');
  await page.locator('.pill', { hasText: 'Online' }).waitFor();
  await shot(page, 'publishing');

  await openScreen(page, 'Reports');
  await page.getByRole('link', { name: 'Line 1 daily' }).waitFor();
  await shot(page, 'reports');
  await page.getByRole('link', { name: 'Line 1 daily' }).click();
  await page.getByRole('button', { name: 'Preview', exact: true }).click();
  await page.getByRole('region', { name: 'Preview' }).waitFor();
  await shot(page, 'report-editor');
  await page.getByRole('region', { name: 'Runs' }).scrollIntoViewIfNeeded();
  await page.locator('tr[data-run-id="30"]').getByRole('button', { name: 'Sign' }).click();
  await page.getByLabel('Your password').fill('wrong');
  await page.getByRole('dialog').getByRole('button', { name: 'Sign' }).click();
  await page.getByText('The password is not correct; the report was not signed.').waitFor();
  await shot(page, 'report-sign');
  await page.keyboard.press('Escape');

  await page.getByRole('link', { name: 'Report dashboards' }).click();
  await page.getByRole('button', { name: 'Line 1 overview', exact: true }).waitFor();
  await shot(page, 'dashboard-library');
  await page.getByRole('button', { name: 'Line 1 overview', exact: true }).click();
  await page.locator('.dgrid__rows tbody tr').first().waitFor();
  await page.getByText('Running', { exact: true }).waitFor();
  await page.waitForTimeout(800);
  await shot(page, 'dashboard-viewer');
  await page.getByLabel(/^Line/).fill('2');
  await page.getByLabel(/^Line/).press('Enter');
  await page.getByRole('region', { name: 'Speed against temperature' }).scrollIntoViewIfNeeded();
  await page.waitForTimeout(800);
  await shot(page, 'dashboard-viewer-lower');
  await page.getByRole('button', { name: 'Saved copies…' }).click();
  await page.getByRole('button', { name: 'Night shift 15 Dec' }).waitFor();
  await shot(page, 'dashboard-copies');
  await page.getByRole('button', { name: 'Night shift 15 Dec' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.getByRole('tab', { name: 'Handover' }).click();
  await page.getByLabel('Operator').fill('Anna K.');
  await page.getByLabel('First (Nm), row 1').fill('51');
  await page.getByLabel('Second (Nm), row 1').fill('52.4');
  await page.getByLabel('Result, row 1').selectOption('OK');
  await page.getByLabel('Yes').check();
  await shot(page, 'dashboard-form');
  await page.getByRole('tab', { name: 'Overview' }).click();
  const [tab] = await Promise.all([page.context().waitForEvent('page'), page.getByRole('button', { name: 'Show the PDF' }).click()]);
  await page.getByText('The PDF opened in a new tab.').waitFor();
  await tab.waitForURL(/^blob:/);
  await tab.close();
  await shot(page, 'dashboard-pdf');
  await page.getByRole('link', { name: 'Design' }).click();
  await page.getByRole('heading', { name: 'Design: Line 1 overview' }).waitFor();
  await page.getByRole('region', { name: 'Oven temperature', exact: true }).click();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByText('The widget is outside the grid').first().waitFor();
  await shot(page, 'dashboard-designer');
  await page.getByRole('region', { name: 'Filters' }).getByLabel('Name').fill('');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('region', { name: 'Filters' }).scrollIntoViewIfNeeded();
  await shot(page, 'dashboard-designer-filters');
  if (b.problems.length) console.error(b.problems.join('\n'));
} catch (err) {
  await shot(page, 'failure');
  console.error(await page.locator('body').innerText().catch(() => '?'));
  throw err;
} finally {
  await b.close();
  await seeded.close();
}
console.log(`screenshots in ${out}`);
