// The value and chart widgets of a report dashboard drawn on screen for the viewer's
// range: XY graphs from the dashboard's own data-table route; figures, lamps, trends,
// bucket charts, static tables and the most frequent alarms from the dashboard's widget
// route, which reads them as the PDF does, for everyone the dashboard is shared with.
// What the server refuses shows in the widget in its words.
import { useQuery } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { queryString } from '../api/client';
import type { Aggregate } from '../runtime/widgets/aggregate';
import { EChart, type ChartOption } from '../runtime/widgets/echart';
import { useShell } from '../shell/context';
import { Spinner } from '../ui/controls';
import type { Widget } from './api';
import { change, combine, decimalsOf, fnOf, gaugeFraction, groupOrder, lamp, numText, seriesColour, tagsOf, thresholdColour, widgetWindow } from './figures';
import { staticLayout } from './staticView';
import { formatDateTime } from '../format';
import { unitAxes, type UnitAxis } from '../history/series';

export const SCREEN_KINDS = new Set(['trend', 'area', 'bar', 'pie', 'kpi', 'gauge', 'status', 'table', 'xy', 'static', 'alarms', 'image']);

interface Ctx {
  dashboard: number;
  from: Date;
  to: Date;
  refreshMs: number;
  where: (tableId: number) => string | undefined;
  // The filter choices as the PDF takes them (JSON), when any are made.
  choices?: string;
}

// What the widget route answers: a note, or the figures of the widget's kind.
interface WidgetRead {
  note?: string;
  cells?: Record<string, string>;
  header?: string[];
  rows?: string[][];
  value?: number | null;
  unit?: string;
  before?: number | null;
  fn?: string;
  bucket?: string;
  series?: SeriesRead[];
  // A table's first notLoggedRows periods lie wholly before logging began (Unix ms).
  notLoggedRows?: number;
  loggingBegan?: number;
}

interface SeriesRead {
  name: string;
  unit?: string;
  // A bucket table's column heading: the name and its unit.
  heading?: string;
  error?: string;
  points?: [number, number | null][];
  buckets?: { start: number; label: string; value: number | null }[];
  value?: number | null;
}

function useWidgetRead(w: Widget, ctx: Ctx, live: boolean) {
  const { api } = useShell();
  return useQuery({
    queryKey: ['dash-widget', ctx.dashboard, w.id, ctx.from.getTime(), ctx.to.getTime(), ctx.choices, JSON.stringify(w.props ?? {})],
    retry: false,
    refetchInterval: live ? Math.min(ctx.refreshMs, 10_000) : ctx.refreshMs,
    queryFn: ({ signal }: { signal: AbortSignal }) =>
      api.get<WidgetRead>(`/report-dashboards/${ctx.dashboard}/widgets/${encodeURIComponent(w.id)}${queryString({ from: ctx.from.toISOString(), to: ctx.to.toISOString(), filters: ctx.choices })}`, { signal }),
  });
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const Note = ({ children }: { children: React.ReactNode }) => <p className="dgrid__note">{children}</p>;

type Read = ReturnType<typeof useWidgetRead>;
// The figures are there and the server has no note instead.
const ready = (q: Read): q is Read & { data: WidgetRead } => !q.isPending && !q.error && !q.data.note;
// What a widget shows until then: the spinner, the refusal in the server's words or its note.
function Waiting({ q, label = 'Reading…' }: { q: Read; label?: string }) {
  if (q.isPending) return <Spinner label={label} />;
  if (q.error) return <Note>{errText(q.error)}</Note>;
  return <Note>{q.data.note}</Note>;
}

// Light chart styling for the report pages.
const AX = { axisLine: { lineStyle: { color: '#8a9099' } }, axisLabel: { color: '#4a5058', fontSize: 11 }, splitLine: { lineStyle: { color: '#e3e6ea' } } };
const BASE = { animation: false, textStyle: { fontFamily: 'inherit' }, grid: { left: 48, right: 16, top: 28, bottom: 28, containLabel: false }, tooltip: { trigger: 'axis', confine: true } };

export function ScreenWidget({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  // Whole minutes, as the range fields: a "now" of every render would be a new query each time.
  const win = widgetWindow(p.ownTime, ctx.from, ctx.to, new Date(Math.ceil(Date.now() / 60_000) * 60_000));
  switch (w.kind) {
    case 'kpi':
      return <Kpi w={w} ctx={ctx} />;
    case 'gauge':
      return <Gauge w={w} ctx={ctx} />;
    case 'status':
      return <Status w={w} ctx={ctx} />;
    case 'static':
      return <StaticTable w={w} ctx={ctx} />;
    case 'alarms':
      return <TopAlarms w={w} ctx={ctx} />;
    case 'image':
      return <Picture p={p} title={w.title} />;
    case 'trend':
    case 'area':
      return <Trend w={w} ctx={ctx} area={w.kind === 'area'} />;
    case 'bar':
    case 'table':
      return <Buckets w={w} ctx={ctx} kind={w.kind} />;
    case 'pie':
      return <Pie w={w} ctx={ctx} />;
    case 'xy':
      return <XY p={p} title={w.title} dashboard={ctx.dashboard} from={win.from} to={win.to} refreshMs={ctx.refreshMs} where={ctx.where(Number(p.tableId) || 0)} />;
    default:
      return null;
  }
}

type P = Record<string, unknown>;

function Kpi({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  const q = useWidgetRead(w, ctx, false);
  if (tagsOf(p).length === 0) return <Note>No tag chosen.</Note>;
  if (!ready(q)) return <Waiting q={q} />;
  const value = q.data.value ?? null;
  const unit = typeof p.unit === 'string' && p.unit !== '' ? p.unit : (q.data.unit ?? '');
  const colour = thresholdColour(p, value);
  const pc = p.compare === true ? change(value, q.data.before ?? null) : null;
  return (
    <div className="dkpi">
      <span className="dkpi__figure" style={colour ? { color: colour } : undefined}>
        {numText(value, decimalsOf(p))}
      </span>
      {unit ? <span className="dkpi__unit">{unit}</span> : null}
      {pc !== null ? (
        <div className={pc >= 0 ? 'dkpi__change dkpi__change--up' : 'dkpi__change dkpi__change--down'}>
          {pc >= 0 ? '+' : '-'}
          {Math.abs(pc).toFixed(1)} % against the period before
        </div>
      ) : null}
    </div>
  );
}

function Gauge({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  const q = useWidgetRead(w, ctx, p.live === true);
  if (tagsOf(p).length === 0) return <Note>No tag chosen.</Note>;
  if (!ready(q)) return <Waiting q={q} />;
  const value = q.data.value ?? null;
  const f = gaugeFraction(p, value);
  const colour = thresholdColour(p, value) ?? seriesColour('', 0);
  const lo = typeof p.min === 'number' ? p.min : 0;
  const hi = typeof p.max === 'number' ? p.max : 100;
  const unit = typeof p.unit === 'string' && p.unit ? p.unit : (q.data.unit ?? '');
  // A half circle of radius 40 around (50, 50); the value arc runs from the left end.
  const a = Math.PI * f;
  const end = { x: 50 - 40 * Math.cos(a), y: 50 - 40 * Math.sin(a) };
  return (
    <div className="dgauge">
      <svg viewBox="0 0 100 62" role="img" aria-label={`${numText(value, decimalsOf(p))}${unit ? ` ${unit}` : ''}`}>
        <path d="M 10 50 A 40 40 0 0 1 90 50" fill="none" stroke="#dee2e6" strokeWidth="8" strokeLinecap="round" />
        {f > 0 ? <path d={`M 10 50 A 40 40 0 0 1 ${end.x.toFixed(2)} ${end.y.toFixed(2)}`} fill="none" stroke={colour} strokeWidth="8" strokeLinecap="round" /> : null}
        <text x="50" y="44" textAnchor="middle" className="dgauge__figure">
          {numText(value, decimalsOf(p))}
        </text>
        {unit ? (
          <text x="50" y="53" textAnchor="middle" className="dgauge__unit">
            {unit}
          </text>
        ) : null}
        <text x="10" y="61" textAnchor="middle" className="dgauge__end">
          {lo}
        </text>
        <text x="90" y="61" textAnchor="middle" className="dgauge__end">
          {hi}
        </text>
      </svg>
    </div>
  );
}

function Status({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  const q = useWidgetRead(w, ctx, true);
  if (tagsOf(p).length === 0) return <Note>No tag chosen.</Note>;
  if (!ready(q)) return <Waiting q={q} />;
  const l = lamp(p, q.data.value ?? null);
  return (
    <div className="dlamp">
      <span className="dlamp__light" style={{ background: l.colour }} aria-hidden="true" />
      <strong>{l.text}</strong>
    </div>
  );
}

const FONTS = { mono: 'var(--font-mono, ui-monospace, monospace)', serif: 'Georgia, "Times New Roman", serif', sans: 'inherit' } as const;

// The grid the designer laid out, each cell's text as the server worked it out.
function StaticTable({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  const layout = useMemo(() => staticLayout(p), [p]);
  const q = useWidgetRead(w, ctx, false);
  if (!ready(q)) return <Waiting q={q} label="Working out the table…" />;
  const texts = q.data.cells ?? {};
  if (layout.columns.length === 0) return null;
  return (
    <div className="dstatic">
      <table className="dstatic__grid" aria-label={w.title || 'Static table'}>
        <colgroup>
          {layout.columns.map((c) => (
            <col key={c.index} style={{ width: `${c.percent}%` }} />
          ))}
        </colgroup>
        <tbody>
          {layout.rows.map((row, r) => (
            <tr key={r}>
              {row.map(({ key, look }) => (
                <td
                  key={key}
                  data-cell={key}
                  style={{
                    fontWeight: look.bold ? 700 : 400,
                    fontStyle: look.italic ? 'italic' : undefined,
                    textAlign: look.align,
                    fontSize: `${Math.max(12, look.sizePx)}px`,
                    color: look.color,
                    background: look.bg ?? undefined,
                    fontFamily: FONTS[look.font],
                    whiteSpace: look.wrap ? 'normal' : 'nowrap',
                  }}
                >
                  {texts[key] ?? ''}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function TopAlarms({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const q = useWidgetRead(w, ctx, false);
  if (!ready(q)) return <Waiting q={q} label="Reading the alarm history…" />;
  const header = q.data.header ?? [];
  const numeric = (i: number) => i === 1;
  // A narrow widget lays each alarm out as a small card (see the style sheet), each
  // figure named by its heading.
  return (
    <div className="table-wrap dalarms">
      <table className="grid grid--dense">
        <thead>
          <tr>
            {header.map((h, i) => (
              <th key={i} className={numeric(i) ? 'num' : undefined}>
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {(q.data.rows ?? []).map((r, i) => (
            <tr key={i}>
              {r.map((c, j) => (
                <td key={j} className={numeric(j) ? 'num mono' : undefined} data-label={header[j]}>
                  {c}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// An uploaded picture, fitted into the box or covering it as the PDF places it.
function Picture({ p, title }: { p: P; title: string }) {
  const asset = typeof p.asset === 'string' ? p.asset.trim() : '';
  const [broken, setBroken] = useState('');
  if (!asset) return <Note>No picture chosen.</Note>;
  if (broken === asset) return <Note>The picture “{asset}” cannot be shown: it is not among the uploaded pictures.</Note>;
  return (
    <div className="dpicture">
      <img src={`/api/v1/app/assets/${encodeURIComponent(asset)}`} alt={title || asset} style={{ objectFit: p.fit === 'cover' ? 'cover' : 'contain' }} onError={() => setBroken(asset)} />
    </div>
  );
}

const failedOf = (series: SeriesRead[]) => series.filter((x) => x.error).map((x) => `${x.name}: ${x.error}`);

// Each unit on an axis of its own, as the screen trends and the PDF draw them: a
// temperature beside a speed keeps its shape.
export function trendAxes(series: SeriesRead[]): { axes: UnitAxis[]; axisOf: number[] } {
  const axes = unitAxes(series.map((x) => ((x.points ?? []).some(([, v]) => v !== null) ? (x.unit ?? '') : undefined)));
  return { axes, axisOf: series.map((_, i) => Math.max(0, axes.findIndex((a) => a.series.includes(i)))) };
}

// What the chart's axes read, for those who cannot see it: "°C on the left, rpm on the right".
function axesText(axes: UnitAxis[]): string {
  const named = axes.filter((a) => a.unit);
  return named.map((a) => `${a.unit} on the ${a.side.startsWith('left') ? 'left' : 'right'}`).join(', ');
}

function Trend({ w, ctx, area }: { w: Widget; ctx: Ctx; area: boolean }) {
  const p = w.props ?? {};
  const tags = tagsOf(p);
  const q = useWidgetRead(w, ctx, false);
  const series = q.data?.series ?? [];
  const { axes, axisOf } = trendAxes(series);
  const option = useMemo<ChartOption>(() => {
    const pts = series.flatMap((x) => x.points ?? []);
    const colours = series.map((_, i) => seriesColour(tags[i]?.color ?? '', i));
    const outer = (side: string) => axes.some((a) => a.side === side);
    return {
      ...BASE,
      grid: { ...BASE.grid, top: axes.some((a) => a.unit) ? 40 : BASE.grid.top, left: outer('left2') ? 104 : 48, right: outer('right2') ? 104 : outer('right') ? 56 : 16 },
      legend: { top: 0, textStyle: { color: '#4a5058' } },
      xAxis: { type: 'time', min: pts[0]?.[0], max: pts[pts.length - 1]?.[0], ...AX },
      yAxis: (axes.length ? axes : [{ unit: '', side: 'left', series: [] }]).map((a, k) => ({
        type: 'value',
        scale: true,
        name: a.unit,
        nameTextStyle: { color: '#4a5058', fontWeight: 'bold', align: a.side.startsWith('left') ? 'right' : 'left' },
        position: a.side.startsWith('left') ? 'left' : 'right',
        offset: a.side.endsWith('2') ? 56 : 0,
        ...AX,
        // The first axis draws the grid; one pen's axis reads in its colour.
        splitLine: { ...AX.splitLine, show: k === 0 },
        axisLabel: { ...AX.axisLabel, ...(axes.length > 1 && a.series.length === 1 ? { color: colours[a.series[0]] } : {}) },
      })),
      series: series.map((x, i) => ({
        name: x.name,
        type: 'line',
        yAxisIndex: axisOf[i],
        // A pen with a lone sample (logging just began) shows it as a dot.
        showSymbol: (x.points ?? []).filter(([, v]) => v !== null).length < 2,
        connectNulls: false,
        color: colours[i],
        areaStyle: area ? { opacity: 0.25 } : undefined,
        data: x.points ?? [],
      })),
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [q.dataUpdatedAt, area]);
  if (tags.length === 0) return <Note>No tag chosen.</Note>;
  if (!ready(q)) return <Waiting q={q} label="Reading the history…" />;
  const read = axesText(axes);
  return (
    <div className="dchart">
      <EChart option={option} label={`${w.title || 'Trend'}${read ? `: ${read}` : ''}`} note={failedOf(q.data.series ?? []).join(' · ') || null} />
    </div>
  );
}

// Bars or a table of one figure per bucket and tag, over the union of the bucket starts.
function Buckets({ w, ctx, kind }: { w: Widget; ctx: Ctx; kind: 'bar' | 'table' }) {
  const p = w.props ?? {};
  const tags = tagsOf(p);
  const q = useWidgetRead(w, ctx, false);
  const series = q.data?.series ?? [];
  const table = useMemo(() => bucketTable(series.map((x) => (x.buckets ? { unit: x.unit ?? '', buckets: x.buckets } : undefined))), [q.dataUpdatedAt]); // eslint-disable-line react-hooks/exhaustive-deps
  if (tags.length === 0) return <Note>No tag chosen.</Note>;
  if (!ready(q)) return <Waiting q={q} />;
  const failed = failedOf(series);
  const fn = q.data.fn ?? fnOf(p);
  if (kind === 'table') {
    const d = decimalsOf(p);
    // The periods before logging began read as one row that says so.
    const skip = q.data.loggingBegan ? Math.min(q.data.notLoggedRows ?? 0, table.labels.length) : 0;
    return (
      <div className="table-wrap">
        {failed.length ? <Note>{failed.join(' · ')}</Note> : null}
        <table className="grid grid--dense">
          <thead>
            <tr>
              <th>{q.data.bucket === 'shift' ? 'Shift' : 'Period'}</th>
              {series.map((x, c) => (
                <th key={c} className="num">
                  {x.heading ?? x.name}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {skip > 0 ? (
              <tr className="dtable__notlogged">
                <td>{skip > 1 ? `${table.labels[0]} to ${table.labels[skip - 1]}` : table.labels[0]}</td>
                <td colSpan={series.length} className="muted">
                  Not logged yet: logging began {formatDateTime(q.data.loggingBegan ?? 0)}
                </td>
              </tr>
            ) : null}
            {table.labels.map((l, r) => r < skip ? null : (
              <tr key={r}>
                <td>{l}</td>
                {series.map((_, c) => (
                  <td key={c} className="num mono">
                    {numText(table.values[c][r], d)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
          {table.labels.length ? (
            <tfoot>
              <tr>
                <th>Total</th>
                {series.map((_, c) => (
                  <th key={c} className="num mono">
                    {numText(combine(fn, table.values[c]), d)}
                  </th>
                ))}
              </tr>
            </tfoot>
          ) : null}
        </table>
      </div>
    );
  }
  const option: ChartOption = {
    ...BASE,
    legend: { top: 0, textStyle: { color: '#4a5058' } },
    xAxis: { type: 'category', data: table.labels, ...AX },
    yAxis: { type: 'value', ...AX },
    series: series.map((x, i) => ({ name: x.name, type: 'bar', stack: p.stacked === true ? 'all' : undefined, color: seriesColour(tags[i]?.color ?? '', i), data: table.values[i] })),
  };
  return (
    <div className="dchart">
      <EChart option={option} label={w.title || 'Bar chart'} note={failed.join(' · ') || null} />
    </div>
  );
}

export function bucketTable(aggs: (Aggregate | undefined)[]): { labels: string[]; values: (number | null)[][] } {
  const starts = new Map<number, string>();
  for (const a of aggs) for (const b of a?.buckets ?? []) if (!starts.has(b.start)) starts.set(b.start, b.label);
  const order = [...starts.keys()].sort((x, y) => x - y);
  const values = aggs.map((a) => {
    const by = new Map((a?.buckets ?? []).map((b) => [b.start, b.value]));
    return order.map((s) => by.get(s) ?? null);
  });
  return { labels: order.map((s) => starts.get(s) || formatDateTime(s)), values };
}

function Pie({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  const tags = tagsOf(p);
  const q = useWidgetRead(w, ctx, false);
  if (tags.length === 0) return <Note>No tag chosen.</Note>;
  if (!ready(q)) return <Waiting q={q} />;
  const series = q.data.series ?? [];
  const slices = series.map((x, i) => ({ name: x.name, value: x.value ?? null, itemStyle: { color: seriesColour(tags[i]?.color ?? '', i) } }));
  const shown = slices.filter((s) => s.value !== null && s.value > 0);
  const failed = failedOf(series);
  if (shown.length === 0) return <Note>{failed.join(' · ') || 'No data for the selected period.'}</Note>;
  const d = decimalsOf(p);
  const option: ChartOption = {
    animation: false,
    tooltip: { trigger: 'item', confine: true, valueFormatter: (v: number) => numText(v, d) },
    legend: { bottom: 0, textStyle: { color: '#4a5058' } },
    series: [{ type: 'pie', radius: [p.donut === false ? '0%' : '40%', '65%'], center: ['50%', '45%'], data: shown, label: { show: p.showValues !== false, formatter: '{d}%', color: '#333' } }],
  };
  return (
    <div className="dchart">
      <EChart option={option} label={w.title || 'Pie chart'} note={failed.join(' · ') || null} />
    </div>
  );
}

interface XYAnswer {
  points: [number, number, number, string | null][];
  truncated: boolean;
}

function XY({ p, title, dashboard, from, to, refreshMs, where }: { p: P; title: string; dashboard: number; from: Date; to: Date; refreshMs: number; where?: string }) {
  const { api } = useShell();
  const tableId = Number(p.tableId) || 0;
  const x = typeof p.xColumn === 'string' ? p.xColumn : '';
  const y = typeof p.yColumn === 'string' ? p.yColumn : '';
  const group = typeof p.groupColumn === 'string' ? p.groupColumn : '';
  const ready = tableId > 0 && x !== '' && y !== '';
  const q = useQuery({
    queryKey: ['dash-xy', dashboard, tableId, x, y, group, from.getTime(), to.getTime(), where],
    enabled: ready,
    retry: false,
    refetchInterval: refreshMs,
    queryFn: ({ signal }) =>
      api.get<XYAnswer>(`/report-dashboards/${dashboard}/tables/${tableId}/xy${queryString({ x, y, group: group || undefined, from: from.toISOString(), to: to.toISOString(), max: 20000, where })}`, { signal }),
  });
  if (!ready) return <Note>Choose the data table and its X and Y columns.</Note>;
  if (q.isPending) return <Spinner label="Reading the rows…" />;
  if (q.error) return <Note>{errText(q.error)}</Note>;
  const points = q.data?.points ?? [];
  if (points.length === 0) return <Note>No data for the selected period and filter.</Note>;
  const groups = new Map<string, [number, number][]>();
  for (const [, px, py, g] of points) {
    const k = group ? (g ?? '') : '';
    const list = groups.get(k) ?? [];
    list.push([px, py]);
    groups.set(k, list);
  }
  const style = typeof p.lineStyle === 'string' ? p.lineStyle : '';
  const legend = typeof p.legend === 'string' && p.legend !== '' ? p.legend : '{group}';
  const names = [...groups.keys()].sort(groupOrder);
  const num = (k: string) => (typeof p[k] === 'number' ? (p[k] as number) : undefined);
  const refs = Array.isArray(p.refLines) ? (p.refLines as { axis?: string; value?: number; to?: number; color?: string }[]).filter((r) => typeof r?.value === 'number') : [];
  const refColour = (r: { color?: string }) => (typeof r.color === 'string' && /^#[0-9a-f]{6}$/i.test(r.color) ? r.color : '#e03131');
  const option: ChartOption = {
    ...BASE,
    tooltip: { trigger: 'item', confine: true },
    legend: names.length > 1 ? { top: 0, textStyle: { color: '#4a5058' } } : undefined,
    grid: { ...BASE.grid, bottom: 40 },
    xAxis: { type: 'value', scale: true, min: num('xMin'), max: num('xMax'), name: (typeof p.xLabel === 'string' && p.xLabel) || x, nameLocation: 'middle', nameGap: 24, ...AX },
    yAxis: { type: 'value', scale: true, min: num('yMin'), max: num('yMax'), name: (typeof p.yLabel === 'string' && p.yLabel) || y, ...AX },
    series: names.map((g, i) => ({
      name: group ? legend.replaceAll('{group}', g) : y,
      type: style === 'points' ? 'scatter' : 'line',
      symbolSize: 4,
      showSymbol: style !== 'line',
      color: seriesColour('', i),
      data: groups.get(g),
      markLine:
        i === 0 && refs.some((r) => r.to === undefined)
          ? { symbol: 'none', silent: true, data: refs.filter((r) => r.to === undefined).map((r) => ({ [r.axis === 'x' ? 'xAxis' : 'yAxis']: r.value, lineStyle: { color: refColour(r), type: 'dashed' } })) }
          : undefined,
      markArea:
        i === 0 && refs.some((r) => r.to !== undefined)
          ? {
              silent: true,
              data: refs
                .filter((r) => r.to !== undefined)
                .map((r) => {
                  const lo = Math.min(r.value as number, r.to as number), hi = Math.max(r.value as number, r.to as number);
                  const k = r.axis === 'x' ? 'xAxis' : 'yAxis';
                  return [{ [k]: lo, itemStyle: { color: refColour(r), opacity: 0.12 } }, { [k]: hi }];
                }),
            }
          : undefined,
    })),
  };
  return (
    <div className="dchart">
      <EChart option={option} label={title || 'XY graph'} note={q.data?.truncated ? 'Only the first 20,000 rows of the period are drawn.' : null} />
    </div>
  );
}
