// The operator runtime routes of the mock server (/app/navigation, /app/search,
// /app/status, /app/pages/{slug or public id}, /app/machines/{name}/tagmap,
// /app/tags/{id}/history and /aggregate, /app/data-tables/{id}/rows, /values and /xy,
// /app/assets/{publicId}), answering
// in the shapes the runtime API gives, over published pages built from the simulated
// plant: an overview of press_01 with a tank, a value, a trend and a start button, and a
// generated page with `benchCount` bound components for the frame-rate check. Every
// signed-in user sees every page; viewers at view level, everyone else at operate.
// Writes stay refused on the live channel (the mock has no write gate).

import { allTypesGrid } from './all-types.mjs';

const PRESS = 'pg_Press01';
const ALL = 'pg_AllTypes';
const OVEN = 'pg_Oven02';
const BENCH = 'pg_Bench';
const DETAILS = 'pp_Details';
const DATA = 'pg_DataViews';
const MORE = 'pg_MoreData';
// The one logged data table of the mock (press_01's temperature and pressure every 10 s)
// and the one stored 3D model (a small OBJ pyramid).
export const MOCK_TABLE_ID = 1;
// A second table of weighed batches, one a minute, from two lines in turn, for the data
// filter and the record details.
export const MOCK_BATCH_TABLE_ID = 2;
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
    // Two units without a side, and a pen on the right with its own range.
    {
      id: 'zones',
      type: 'data.trend',
      name: 'Oven zones',
      x: 20,
      y: 280,
      w: 900,
      h: 320,
      props: {
        range: '15m',
        pens: [
          { label: 'Zone 1', color: '#f2994a', binding: { kind: 'tag', tag: 'oven_02.Zone 1 temperature' } },
          { label: 'Belt', color: '#56ccf2', binding: { kind: 'tag', tag: 'oven_02.Belt speed' } },
          { label: 'Zone 2', color: '#6fcf97', axis: 'right', min: 0, max: 400, binding: { kind: 'tag', tag: 'oven_02.Zone 2 temperature' } },
        ],
      },
    },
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

// The live and stored-data components beside a data filter over the batch table.
function moreDataPage() {
  const tag = (t) => ({ kind: 'tag', tag: t });
  return doc(MORE, 'More data', 'more-data', 'page', 1600, 900, [
    { id: 'live', type: 'data.liveTable', name: 'Press now', x: 10, y: 10, w: 320, h: 200, props: { decimals: 1, rows: [{ label: 'Temperature', value: tag('press_01.Temperature') }, { label: 'Pressure', value: tag('press_01.Pressure'), decimals: 2 }, { label: 'Speed', value: tag('press_01.Spindle speed'), decimals: 0 }] } },
    { id: 'snap', type: 'data.snapshotChart', name: 'Zones', x: 340, y: 10, w: 420, h: 300, props: { pens: [{ label: 'Zone 1', value: tag('oven_02.Zone 1 temperature') }, { label: 'Zone 2', value: tag('oven_02.Zone 2 temperature') }] } },
    { id: 'flow', type: 'data.flowChart', name: 'Energy flow', x: 770, y: 10, w: 560, h: 320, props: { links: [{ source: 'Supply', target: 'Press', value: tag('press_01.Pressure') }, { source: 'Supply', target: 'Oven', value: tag('oven_02.Belt speed') }, { source: 'Oven', target: 'Supply', value: 1 }] } },
    { id: 'shifts', type: 'data.shiftProduction', name: 'Parts per shift', x: 10, y: 340, w: 640, h: 260, props: { days: 2, pens: [{ label: 'Parts', value: tag('press_01.Cycle count') }] } },
    { id: 'cal', type: 'data.calendar', name: 'Parts per day', x: 660, y: 340, w: 560, h: 260, props: { source: 'production', value: tag('press_01.Cycle count') } },
    { id: 'spread', type: 'data.analysisChart', name: 'Temperature spread', x: 1230, y: 340, w: 360, h: 340, props: { range: '1h', bins: 12, lsl: 60, usl: 82, pens: [{ value: tag('press_01.Temperature') }] } },
    { id: 'filter', type: 'data.dataFilter', name: 'Batch filter', x: 10, y: 610, w: 520, h: 90, props: { filters: [{ tableId: MOCK_BATCH_TABLE_ID, column: 'line', label: 'Line' }] } },
    { id: 'last', type: 'data.recordCard', name: 'Last batch', x: 540, y: 610, w: 600, h: 80, props: { tableId: MOCK_BATCH_TABLE_ID } },
    { id: 'batches', type: 'data.table', name: 'Batches', x: 10, y: 710, w: 640, h: 180, props: { tableId: MOCK_BATCH_TABLE_ID, limit: 10 } },
    { id: 'recipe', type: 'data.logbook', name: 'Shift logbook', x: 660, y: 700, w: 400, h: 190 },
    { id: 'sound', type: 'frame.sound', name: 'Alarm sound', x: 1080, y: 700, w: 40, h: 40 },
  ]);
}

// One component of every type, each in its own cell.
function allTypesPage() {
  const { components, width, height } = allTypesGrid(() => ({ value: { kind: 'tag', tag: 'press_01.Temperature' } }));
  return doc(ALL, 'Every component', 'all-types', 'page', width, height, components);
}

export function makeRuntime({ plant, HttpError, sendJSON, requireAuth, benchCount = 500 }) {
  const pathOf = (t) => `${t.machine}.${t.tag}`;
  const tagIdByPath = new Map(plant.tags.map((t) => [pathOf(t), t.tagId]));
  // Tag names with blanks cannot stand in an expression's braces; the mock offers them
  // under an underscore spelling too.
  for (const t of plant.tags) tagIdByPath.set(`${t.machine}.${t.tag.replace(/ /g, '_')}`, t.tagId);
  const pages = [pressPage(), ovenPage(), detailsPopup(), benchPage(plant.tags, benchCount), allTypesPage(), dataPage(), moreDataPage()];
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
  // The batch table: one row a minute, the lines in turn; newest first before `before`.
  const batchCols = [
    { name: 'ts', type: 'timestamptz', active: true },
    { id: 3, name: 'line', type: 'text', active: true },
    { id: 4, name: 'batch', type: 'text', active: true },
    { id: 5, name: 'weight', type: 'real', active: true },
  ];
  const batchRow = (ts) => {
    const n = Math.floor(ts / 60_000);
    return [new Date(ts).toISOString(), n % 2 ? 'Line 2' : 'Line 1', `B-${n % 10000}`, +(24.5 + Math.sin(n)).toFixed(2)];
  };
  // The mock's reading of a cleaned filter: "=" and "contains" on text columns.
  const matches = (row, where) =>
    where.every((c) => {
      const i = batchCols.findIndex((x) => x.name === c.column);
      const v = String(row[i] ?? '');
      if (i < 0 || !Array.isArray(c.values)) return false;
      if (c.op === '=') return c.values.includes(v);
      if (c.op === 'contains') return c.values.some((x) => v.includes(x));
      return true;
    });
  function whereOf(url) {
    const raw = url.searchParams.get('where');
    if (!raw) return [];
    let w;
    try {
      w = JSON.parse(raw);
    } catch {
      w = null;
    }
    if (!Array.isArray(w)) throw new HttpError(422, 'VALIDATION_FAILED', 'where must be a JSON list of conditions', 'where');
    if (w.length > 20) throw new HttpError(422, 'VALIDATION_FAILED', 'where must be a JSON list of at most 20 conditions', 'where');
    return w;
  }
  function batchRows(url) {
    const limit = Number(url.searchParams.get('limit') ?? 100);
    if (!Number.isInteger(limit) || limit < 1 || limit > 1000) throw new HttpError(422, 'VALIDATION_FAILED', 'limit must be a number from 1 to 1000');
    const where = whereOf(url);
    const from = Date.parse(url.searchParams.get('from') ?? '') || Date.now() - 6 * 3600_000;
    const to = Date.parse(url.searchParams.get('to') ?? '') || Date.now();
    const cursor = url.searchParams.get('cursor');
    const before = Math.min(to, cursor ? Number(cursor) / 1000 : Infinity);
    const rows = [];
    for (let ts = Math.floor((before - 1) / 60_000) * 60_000; ts >= from && rows.length < limit; ts -= 60_000) {
      const r = batchRow(ts);
      if (matches(r, where)) rows.push(r);
    }
    const last = rows[rows.length - 1];
    return { columns: batchCols, rows, quality: rows.map(() => null), nextCursor: rows.length === limit && last ? String(Date.parse(last[0]) * 1000) : null };
  }

  // Buckets of a tag's stored history as the aggregate route gives them: hours, the three
  // default shifts (06:00, 14:00, 22:00 local), days, from the bucket holding `from`.
  function aggregate(t, url) {
    const bucket = url.searchParams.get('bucket') || 'day';
    const fn = url.searchParams.get('fn') || 'avg';
    if (!['hour', 'shift', 'day'].includes(bucket)) throw new HttpError(422, 'VALIDATION_FAILED', 'bucket must be hour, shift, day, week or month', 'bucket');
    const to = Date.parse(url.searchParams.get('to') ?? '') || Date.now();
    const from = Date.parse(url.searchParams.get('from') ?? '') || to - 7 * 86_400_000;
    if (!(from < to)) throw new HttpError(422, 'VALIDATION_FAILED', 'from must be before to', 'from');
    const startOf = (ms) => {
      const d = new Date(ms);
      if (bucket === 'hour') d.setMinutes(0, 0, 0);
      else if (bucket === 'day') d.setHours(0, 0, 0, 0);
      else {
        const h = d.getHours();
        d.setHours(h >= 22 ? 22 : h >= 14 ? 14 : h >= 6 ? 6 : -2, 0, 0, 0);
      }
      return d.getTime();
    };
    const next = (ms) => {
      const d = new Date(ms);
      if (bucket === 'hour') d.setHours(d.getHours() + 1);
      else if (bucket === 'day') d.setDate(d.getDate() + 1);
      else d.setHours(d.getHours() + 8);
      return d.getTime();
    };
    const counting = ['delta', 'sum', 'count', 'integral', 'runtime'].includes(fn);
    const buckets = [];
    for (let s = startOf(from); s < to && buckets.length <= 400; s = next(s)) {
      const e = next(s);
      const d = new Date(s);
      const name = bucket === 'shift' ? { 6: 'A', 14: 'B', 22: 'C' }[d.getHours()] : '';
      const label = bucket === 'shift' ? `${d.toISOString().slice(5, 10)} ${name}` : bucket === 'day' ? d.toISOString().slice(0, 10) : d.toISOString().slice(11, 16);
      const span = (Math.min(e, to) - s) / 3600_000;
      const v = counting ? Math.round(span * (110 + 20 * Math.sin(s / 3.6e6))) : t.gen(s + (e - s) / 2);
      buckets.push({ start: new Date(s).toISOString(), end: new Date(e).toISOString(), label, value: typeof v === 'number' ? v : null, n: 12 });
    }
    return { tagId: t.tagId, table: 'mock', bucket, fn, unit: counting ? (fn === 'runtime' ? 'h' : '') : t.unit ?? '', buckets };
  }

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
    let m = /^\/app\/data-tables\/(\d+)\/(rows|values)$/.exec(p);
    if (m && Number(m[1]) === MOCK_BATCH_TABLE_ID) {
      if (m[2] === 'rows') sendJSON(res, 200, batchRows(url));
      else {
        const col = url.searchParams.get('column');
        if (!batchCols.some((c) => c.name === col)) throw new HttpError(422, 'VALIDATION_FAILED', 'Choose a column of the data table', 'column');
        sendJSON(res, 200, { values: col === 'line' ? ['Line 1', 'Line 2'] : [] });
      }
      return true;
    }
    m = /^\/app\/data-tables\/(\d+)\/rows$/.exec(p);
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
          { kind: 'folder', label: 'Other screens', icon: 'folder', children: [entry(pages[3], user), entry(pages[4], user), entry(pages[6], user)] },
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
    m = /^\/app\/tags\/(\d+)\/aggregate$/.exec(p);
    if (m) {
      const t = plant.byId.get(Number(m[1]));
      if (!t) throw new HttpError(403, 'FORBIDDEN', 'No chart on your pages shows this tag.');
      sendJSON(res, 200, aggregate(t, url));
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
