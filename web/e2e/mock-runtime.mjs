// The operator runtime routes of the mock server (/app/navigation, /app/search,
// /app/status, /app/pages/{slug or public id}, /app/machines/{name}/tagmap,
// /app/tags/{id}/history, /app/data-tables/{id}/rows and /xy, /app/assets/{publicId}),
// answering
// in the shapes the runtime API gives, over published pages built from the simulated
// plant: an overview of press_01 with a tank, a value, a trend and a start button, and a
// generated page with `benchCount` bound components for the frame-rate check. Every
// signed-in user sees every page; viewers at view level, everyone else at operate.
// Writes stay refused on the live channel (the mock has no write gate).

import { readFileSync } from 'node:fs';

const TYPES = JSON.parse(readFileSync(new URL('../src/runtime/testdata/component-types.json', import.meta.url), 'utf8'));
const PRESS = 'pg_Press01';
const ALL = 'pg_AllTypes';
const OVEN = 'pg_Oven02';
const BENCH = 'pg_Bench';
const DETAILS = 'pp_Details';
const DATA = 'pg_DataViews';
// The one logged data table of the mock (press_01's temperature and pressure every 10 s)
// and the one stored 3D model (a small OBJ pyramid).
export const MOCK_TABLE_ID = 1;
export const MOCK_MODEL = 'as_Model01';
const MODEL_OBJ = ['# pyramid', 'v -0.5 0 -0.5', 'v 0.5 0 -0.5', 'v 0.5 0 0.5', 'v -0.5 0 0.5', 'v 0 1 0', 'f 1 2 5', 'f 2 3 5', 'f 3 4 5', 'f 4 1 5', 'f 1 4 3 2', ''].join('\n');

function doc(id, name, slug, kind, width, height, components, extra = {}) {
  return {
    schemaVersion: 1,
    id,
    name,
    slug,
    kind,
    canvas: { width, height, grid: 8, scaleMode: 'fit', background: '#1e1e1e' },
    parameters: [],
    components,
    popups: [],
    ...extra,
  };
}

const tagBinding = (tag) => ({ value: { kind: 'tag', tag } });

function pressPage() {
  return doc(PRESS, 'Press overview', 'press-overview', 'page', 1280, 720, [
    { id: 'title', type: 'basic.text', x: 20, y: 10, w: 600, h: 40, props: { text: 'Press 01' }, style: { fontSize: 28, textColor: '#ffffff' } },
    { id: 'tank', type: 'display.tank', name: 'Oil tank', x: 20, y: 70, w: 160, h: 260, props: { min: 0, max: 100 }, bindings: tagBinding('press_01.Temperature') },
    { id: 'temp', type: 'display.value', name: 'Temperature', x: 200, y: 70, w: 280, h: 50, props: { label: 'Temperature', decimals: 1 }, bindings: tagBinding('press_01.Temperature') },
    { id: 'pressure', type: 'display.gauge', name: 'Pressure', x: 200, y: 140, w: 190, h: 190, props: { min: 0, max: 10, decimals: 2 }, bindings: tagBinding('press_01.Pressure') },
    { id: 'run', type: 'display.lamp', name: 'Running', x: 500, y: 70, w: 50, h: 50, bindings: tagBinding('press_01.Running') },
    { id: 'trend', type: 'data.trend', name: 'Spindle speed', x: 20, y: 350, w: 760, h: 300, props: { color: '#56ccf2' }, bindings: tagBinding('press_01.Spindle speed') },
    {
      id: 'start',
      type: 'control.button',
      name: 'Start',
      x: 820,
      y: 70,
      w: 160,
      h: 56,
      props: { label: 'Start' },
      actions: [{ id: 'a_start', trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: 'press_01.Running', op: 'set', value: true } }],
    },
    {
      id: 'more',
      type: 'nav.menuButton',
      x: 820,
      y: 150,
      w: 160,
      h: 44,
      props: { label: 'Details' },
      actions: [{ id: 'a_more', trigger: 'click', timing: 'onUp', command: { type: 'openPopup', popupId: DETAILS } }],
    },
  ], { popups: [DETAILS] });
}

function ovenPage() {
  return doc(OVEN, 'Oven', 'oven', 'page', 1280, 720, [
    { id: 'z1', type: 'display.value', x: 20, y: 20, w: 300, h: 50, props: { label: 'Zone 1', decimals: 1 }, bindings: tagBinding('oven_02.Zone 1 temperature') },
    { id: 'fan', type: 'display.value', x: 20, y: 90, w: 300, h: 50, props: { label: 'Exhaust fan' }, bindings: tagBinding('oven_02.Exhaust fan') },
    { id: 'belt', type: 'process.conveyor', x: 20, y: 170, w: 400, h: 80, bindings: { running: { kind: 'expr', expr: '{oven_02.Belt_speed} > 0' } } },
  ]);
}

function detailsPopup() {
  return doc(DETAILS, 'Details', 'details', 'popup', 480, 240, [
    { id: 'speed', type: 'display.value', x: 20, y: 20, w: 400, h: 50, props: { label: 'Spindle speed' }, bindings: tagBinding('press_01.Spindle speed') },
    { id: 'close', type: 'control.button', x: 20, y: 160, w: 140, h: 44, props: { label: 'Close' }, actions: [{ id: 'a_close', trigger: 'click', timing: 'onUp', command: { type: 'closePopup' } }] },
  ]);
}

// `count` components, mixed types, bound round-robin to the plant's tags.
function benchPage(tags, count) {
  const types = ['display.value', 'display.bar', 'display.lamp', 'display.tank', 'display.gauge'];
  const cols = 25;
  const components = [];
  for (let i = 0; i < count; i++) {
    const t = tags[i % tags.length];
    const u = tags[(i + count) % tags.length];
    components.push({
      id: `b${i}`,
      type: types[i % types.length],
      x: (i % cols) * 76,
      y: Math.floor(i / cols) * 52,
      w: 72,
      h: 48,
      props: { min: 0, max: 100, decimals: 1 },
      bindings: { value: { kind: 'tag', tag: `${t.machine}.${t.tag}` }, label: { kind: 'expr', expr: `{${u.machine}.${u.tag}} * 2` } },
    });
  }
  return doc(BENCH, 'Benchmark', 'bench', 'page', cols * 76, Math.ceil(count / cols) * 52, components);
}

// Charts, a data table and a 3D scene over press_01.
function dataPage() {
  const tag = (t) => ({ kind: 'tag', tag: t });
  const scene = {
    objects: [
      { id: 'o1', name: 'Oil tank', kind: 'tank', position: [0, 0, 0], size: { h: 3 }, color: '#b8c4d0', metal: 0.6, label: 'Oil tank', value: tag('press_01.Temperature'), unit: '°C', decimals: 1, dynamics: [{ type: 'level', binding: tag('press_01.Temperature'), inMin: 0, inMax: 100 }] },
      { id: 'o2', name: 'Pump', kind: 'pump', position: [3, 0, 0], size: { h: 1 }, color: '#2f6fb3', label: 'Pump', dynamics: [{ type: 'spin', binding: tag('press_01.Running'), rpm: 60 }, { type: 'color', binding: tag('press_01.Running'), states: [{ when: '1', color: '#2f9e44' }, { when: '0', color: '#868e96' }] }] },
      { id: 'o3', name: 'Press', kind: 'model', asset: MOCK_MODEL, position: [6, 0, 0], size: { h: 2 }, label: 'Press' },
      { id: 'p1', name: 'Pipe', kind: 'pipe', position: [0, 0, 0], size: { r: 0.08 }, color: '#8a96a3', points: [[0.5, 0.5, 0], [1.5, 0.5, 0], [1.5, 0.45, 0], [2.4, 0.45, 0]] },
    ],
  };
  return doc(DATA, 'Data views', 'data-views', 'page', 1600, 900, [
    { id: 'bar', type: 'data.barChart', name: 'Now', x: 10, y: 10, w: 380, h: 260, props: { pens: [{ label: 'Temperature', binding: tag('press_01.Temperature') }, { label: 'Pressure', binding: tag('press_01.Pressure') }] } },
    { id: 'range', type: 'data.rangeChart', name: 'Temperature range', x: 400, y: 10, w: 380, h: 260, props: { range: '1h', buckets: 12 }, bindings: tagBinding('press_01.Temperature') },
    { id: 'compare', type: 'data.compareChart', name: 'Pressure, hour on hour', x: 790, y: 10, w: 380, h: 260, props: { range: '1h' }, bindings: tagBinding('press_01.Pressure') },
    { id: 'xy', type: 'data.xyChart', name: 'Pressure over temperature', x: 1180, y: 10, w: 400, h: 260, props: { source: 'table', tableId: MOCK_TABLE_ID, x: 'temperature', y: 'pressure' } },
    { id: 'alarms', type: 'data.alarmChart', name: 'Alarms raised', x: 10, y: 280, w: 380, h: 260, props: { range: '24h' } },
    { id: 'rows', type: 'data.table', name: 'Logged values', x: 400, y: 280, w: 560, h: 260, props: { tableId: MOCK_TABLE_ID, limit: 20 } },
    { id: 'scene', type: 'display.scene3d', name: 'Press area', x: 970, y: 280, w: 610, h: 420, props: { scene, background: '#141a21', floor: true, labels: true, controls: true } },
  ]);
}

// One component of every type, each in its own cell.
function allTypesPage() {
  const cols = 12;
  const components = TYPES.map((type, i) => ({
    id: `t${i}`,
    type,
    name: type,
    x: (i % cols) * 160 + 5,
    y: Math.floor(i / cols) * 105 + 5,
    w: 150,
    h: 95,
    props: { label: type.split('.').pop(), min: 0, max: 100, options: ['Auto', 'Manual'], tabs: ['One', 'Two'] },
    bindings: { value: { kind: 'tag', tag: 'press_01.Temperature' } },
  }));
  return doc(ALL, 'Every component', 'all-types', 'page', cols * 160 + 10, Math.ceil(TYPES.length / cols) * 105 + 10, components);
}

export function makeRuntime({ plant, HttpError, sendJSON, requireAuth, benchCount = 500 }) {
  const pathOf = (t) => `${t.machine}.${t.tag}`;
  const tagIdByPath = new Map(plant.tags.map((t) => [pathOf(t), t.tagId]));
  // Tag names with blanks cannot stand in an expression's braces; the mock offers them
  // under an underscore spelling too.
  for (const t of plant.tags) tagIdByPath.set(`${t.machine}.${t.tag.replace(/ /g, '_')}`, t.tagId);
  const pages = [pressPage(), ovenPage(), detailsPopup(), benchPage(plant.tags, benchCount), allTypesPage(), dataPage()];
  const temp = plant.tags.find((t) => t.machine === 'press_01' && t.tag === 'Temperature');
  const pressure = plant.tags.find((t) => t.machine === 'press_01' && t.tag === 'Pressure');
  const num = (v) => (typeof v === 'number' ? v : null);
  // The logged rows of the mock table, newest first, from `before` (exclusive) back.
  const logged = (before, n) => {
    const out = [];
    let ts = Math.floor((before - 1) / 10_000) * 10_000;
    for (let i = 0; i < n; i++, ts -= 10_000) out.push([new Date(ts).toISOString(), num(temp?.gen(ts)), num(pressure?.gen(ts))]);
    return out;
  };
  const byRef = new Map();
  for (const d of pages) {
    byRef.set(d.id, d);
    if (d.kind === 'page') byRef.set(d.slug, d);
  }

  function refs(d) {
    const out = new Set();
    const walk = (v, depth) => {
      if (depth > 20 || !v || typeof v !== 'object') return;
      if (Array.isArray(v)) return v.forEach((x) => walk(x, depth + 1));
      if (typeof v.tag === 'string') out.add(v.tag);
      if (typeof v.expr === 'string') for (const m of v.expr.matchAll(/\{\s*([^}]*?)\s*\}/g)) out.add(m[1]);
      for (const x of Object.values(v)) walk(x, depth + 1);
    };
    walk(d.components, 0);
    return out;
  }

  function answer(d, user) {
    const tagMap = {};
    const units = {};
    const limits = {};
    const machines = new Map();
    for (const path of refs(d)) {
      const id = tagIdByPath.get(path);
      if (id === undefined) continue;
      tagMap[path] = id;
      const t = plant.byId.get(id);
      if (t.unit) units[String(id)] = t.unit;
      limits[String(id)] = {};
      const m = plant.machines.find((x) => x.machine === t.machine);
      if (m) machines.set(m.machineId, { id: m.machineId, name: m.machine, lineName: m.lineId === 2 ? 'Line 2' : 'Line 1' });
    }
    return {
      id: d.id,
      name: d.name,
      slug: d.slug,
      kind: d.kind,
      icon: '',
      version: 1,
      level: user.role === 'viewer' ? 'view' : 'operate',
      document: d,
      tagMap,
      units,
      limits,
      symbols: {},
      machines: [...machines.values()],
    };
  }

  const entry = (d, user) => ({ kind: 'page', label: d.name, icon: '', pageId: d.id, slug: d.slug, level: user.role === 'viewer' ? 'view' : 'operate' });

  function tableRoutes(p, url, res) {
    // No report is shared in the mock.
    if (p === '/app/reports') {
      sendJSON(res, 200, []);
      return true;
    }
    let m = /^\/app\/data-tables\/(\d+)\/rows$/.exec(p);
    if (m) {
      if (Number(m[1]) !== MOCK_TABLE_ID) throw new HttpError(403, 'FORBIDDEN', 'No table on your pages shows this data.');
      const limit = Number(url.searchParams.get('limit') ?? 100);
      if (!Number.isInteger(limit) || limit < 1 || limit > 1000) throw new HttpError(422, 'VALIDATION_FAILED', 'limit must be a number from 1 to 1000');
      const cursor = url.searchParams.get('cursor');
      const before = cursor ? Number(cursor) / 1000 : Date.now();
      // Three pages of history, then no more.
      const left = Math.max(0, Math.floor((3 * limit * 10_000 - (Date.now() - before)) / 10_000));
      const rows = logged(before, Math.min(limit, left));
      const last = rows[rows.length - 1];
      sendJSON(res, 200, {
        columns: [
          { name: 'ts', type: 'timestamptz', active: true },
          { id: 1, tagId: temp?.tagId, name: 'temperature', type: 'double precision', active: true },
          { id: 2, tagId: pressure?.tagId, name: 'pressure', type: 'double precision', active: true },
        ],
        rows,
        quality: rows.map((_, i) => (i === 1 ? { pressure: 'stale' } : null)),
        nextCursor: rows.length === limit && last ? String(Date.parse(last[0]) * 1000) : null,
      });
      return true;
    }
    m = /^\/app\/data-tables\/(\d+)\/xy$/.exec(p);
    if (m) {
      if (Number(m[1]) !== MOCK_TABLE_ID) throw new HttpError(403, 'FORBIDDEN', 'No chart on your pages shows this data.');
      const cols = ['temperature', 'pressure'];
      for (const k of ['x', 'y']) if (!cols.includes(url.searchParams.get(k) ?? '')) throw new HttpError(422, 'VALIDATION_FAILED', `Choose a column of the data table for ${k.toUpperCase()}`);
      const max = Math.min(20000, Math.max(10, Number(url.searchParams.get('max') ?? 5000) || 5000));
      const rows = logged(Date.now(), Math.min(max, 360)).reverse();
      const at = (r, k) => r[1 + cols.indexOf(url.searchParams.get(k))];
      sendJSON(res, 200, { points: rows.filter((r) => at(r, 'x') !== null && at(r, 'y') !== null).map((r) => [Date.parse(r[0]), at(r, 'x'), at(r, 'y'), null]), truncated: false });
      return true;
    }
    m = /^\/app\/assets\/([^/]+)$/.exec(p);
    if (m) {
      if (m[1] !== MOCK_MODEL) throw new HttpError(404, 'NOT_FOUND', 'This image is not on any of your pages.');
      // Models go out as plain bytes, as the server sends them.
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'private, max-age=86400, immutable',
        'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; sandbox",
      });
      res.end(MODEL_OBJ);
      return true;
    }
    return false;
  }

  async function handle(req, res, url) {
    const p = url.pathname.replace(/^\/api\/v1/, '');
    if (!p.startsWith('/app/') || req.method !== 'GET') return false;
    if (p === '/app/alarms' || p.startsWith('/app/alarms/')) return false;
    const { user } = requireAuth(req, res, url, p);
    if (p === '/app/status') {
      sendJSON(res, 200, { version: 'mock', active: 1, tags: plant.tags.length });
      return true;
    }
    if (p === '/app/navigation') {
      const home = entry(pages[0], user);
      sendJSON(res, 200, {
        items: [
          { kind: 'heading', label: 'Line 1', icon: '' },
          home,
          entry(pages[1], user),
          { kind: 'divider', label: '', icon: '' },
          { kind: 'page', label: 'Active alarms', icon: 'bell', slug: 'alarms/active' },
          { kind: 'folder', label: 'Other screens', icon: 'folder', children: [entry(pages[3], user), entry(pages[4], user)] },
        ],
        home,
      });
      return true;
    }
    if (p === '/app/search') {
      const list = pages
        .filter((d) => d.kind === 'page')
        .map((d) => ({
          pageId: d.id,
          slug: d.slug,
          name: d.name,
          tags: [...refs(d)]
            .filter((x) => tagIdByPath.has(x))
            .sort()
            .map((x) => ({ path: x, unit: plant.byId.get(tagIdByPath.get(x)).unit || undefined })),
        }))
        .sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
      sendJSON(res, 200, list);
      return true;
    }
    let m = /^\/app\/pages\/([^/]+)$/.exec(p);
    if (m) {
      const d = byRef.get(decodeURIComponent(m[1]));
      if (!d) throw new HttpError(404, 'NOT_FOUND', 'This page does not exist or is not published.');
      sendJSON(res, 200, answer(d, user));
      return true;
    }
    m = /^\/app\/tags\/(\d+)\/history$/.exec(p);
    if (m) {
      const t = plant.byId.get(Number(m[1]));
      if (!t) throw new HttpError(403, 'FORBIDDEN', 'No trend on your pages shows this tag.');
      const to = Date.parse(url.searchParams.get('to') ?? '') || Date.now();
      const from = Date.parse(url.searchParams.get('from') ?? '') || to - 3600_000;
      const n = Math.min(2000, Math.max(2, Number(url.searchParams.get('maxPoints') ?? 2000) || 2000));
      const step = Math.max(1000, Math.ceil((to - from) / n));
      const points = [];
      for (let ts = from; ts < to && points.length < n; ts += step) {
        const v = t.gen(ts);
        points.push([ts, typeof v === 'number' ? v : typeof v === 'boolean' ? v : null]);
      }
      sendJSON(res, 200, { tagId: t.tagId, table: 'mock', column: t.tag, from: new Date(from).toISOString(), to: new Date(to).toISOString(), bucketMs: 0, gapMs: 0, points });
      return true;
    }
    if (tableRoutes(p, url, res)) return true;
    m = /^\/app\/machines\/([^/]+)\/tagmap$/.exec(p);
    if (m) {
      const name = decodeURIComponent(m[1]).toLowerCase();
      const mach = plant.machines.find((x) => x.machine.toLowerCase() === name);
      if (!mach) throw new HttpError(404, 'NOT_FOUND', 'This machine is not on any of your pages.');
      const tags = {};
      const units = {};
      for (const t of plant.tags.filter((x) => x.machine === mach.machine)) {
        tags[t.tag] = t.tagId;
        if (t.unit) units[String(t.tagId)] = t.unit;
      }
      ['$status', '$latency_ms', '$last_seen', '$overruns'].forEach((n, i) => (tags[n] = -(16 * mach.machineId + i + 1)));
      sendJSON(res, 200, { machine: mach.machine, id: mach.machineId, tags, units, limits: {} });
      return true;
    }
    throw new HttpError(404, 'NOT_FOUND', 'Not found');
  }

  return { handle };
}
