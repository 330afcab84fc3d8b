// Components over live values only: the live table (one line per bound value, with its
// unit and quality), the snapshot chart (the current values as shares of a pie) and the
// flow chart (a Sankey diagram whose link widths are live values).
// Live table props: "rows" (up to 50, each a binding or { label, value, decimals }),
// "decimals", "showUnit" (default true). Snapshot props: "pens" (up to 12, as the bar
// chart's), "donut" (default true), "decimals". Flow props: "links" (up to 60, each
// { source, target, value, color }), "decimals".
import { useMemo } from 'react';
import { readBinding, tagIdOf, type ShownQuality } from '../bind';
import type { Binding, Component } from '../document';
import { colour, formatValue, num, text, textStyle } from '../look';
import { QUALITY_TEXT, useRuntime, type WidgetProps } from '../context';
import { CHART_BASE, EChart, type ChartOption } from './echart';
import { PEN_COLOURS, pensOf, type Pen } from './trend';

export const MAX_LIVE_ROWS = 50;
export const MAX_SLICES = 12;
export const MAX_LINKS = 60;

interface LiveRow {
  label: string;
  binding: Binding;
  decimals: unknown;
}

function isBindingLike(v: unknown): v is Binding {
  return !!v && typeof v === 'object' && typeof (v as { kind?: unknown }).kind === 'string';
}

// The lines of a live table: a row is a binding itself, or an object holding one in
// "value" beside its label and decimals.
export function liveRows(c: Component): LiveRow[] {
  const list = c.props?.rows;
  const out: LiveRow[] = [];
  if (!Array.isArray(list)) return out;
  for (const r of list.slice(0, MAX_LIVE_ROWS)) {
    if (isBindingLike(r)) out.push({ label: text(r.tag, `Value ${out.length + 1}`), binding: r, decimals: undefined });
    else if (r && typeof r === 'object' && isBindingLike((r as { value?: unknown }).value)) {
      const x = r as { label?: unknown; value: Binding; decimals?: unknown };
      out.push({ label: text(x.label, text(x.value.tag, `Value ${out.length + 1}`)), binding: x.value, decimals: x.decimals });
    }
  }
  return out;
}

function LiveTable({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const rows = liveRows(c);
  if (rows.length === 0) return <div className="rt-table rt-empty" style={textStyle(c.style)}>No values are set for this table.</div>;
  return (
    <div className="rt-table rt-livetable" style={textStyle(c.style)}>
      <table aria-label={c.name || 'Live table'}>
        <tbody>
          {rows.map((r, i) => {
            const rd = readBinding(rt.scope, r.binding);
            const id = r.binding.kind === 'tag' || r.binding.kind === 'map' ? tagIdOf(rt.scope, r.binding.tag) : undefined;
            const unit = p.showUnit !== false && id !== undefined ? rt.units[String(id)] ?? '' : '';
            const q: ShownQuality | null = rd.q;
            return (
              <tr key={i} className={q && q !== 'good' ? `rt-cell--${q === 'stale' ? 'stale' : 'bad'}` : undefined} title={q && q !== 'good' ? QUALITY_TEXT[q] : undefined}>
                <th scope="row">{r.label}</th>
                <td className="rt-livetable__value">{formatValue(rd.v, r.decimals ?? p.decimals)}</td>
                <td className="rt-livetable__unit">{unit}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

export interface Slice {
  name: string;
  value: number;
  color: string;
}

// The shares of a snapshot: positive numbers only (a pie cannot show a negative or a
// missing value); the labels of those left out are returned for the note.
export function snapshotSlices(labels: string[], values: unknown[], colours: string[]): { slices: Slice[]; left: string[] } {
  const slices: Slice[] = [];
  const left: string[] = [];
  labels.slice(0, MAX_SLICES).forEach((name, i) => {
    const raw = values[i];
    const v = typeof raw === 'boolean' ? (raw ? 1 : 0) : raw;
    if (typeof v === 'number' && Number.isFinite(v) && v > 0) slices.push({ name, value: v, color: colours[i] });
    else left.push(name);
  });
  return { slices, left };
}

export function snapshotOption(slices: Slice[], p: Record<string, unknown>): ChartOption {
  const donut = p.donut !== false;
  return {
    ...CHART_BASE,
    tooltip: { trigger: 'item', confine: true },
    legend: { bottom: 0, textStyle: { color: '#bdbdbd' } },
    series: [
      {
        type: 'pie',
        radius: donut ? ['42%', '70%'] : '70%',
        center: ['50%', '46%'],
        // Two short lines beside each share, so that a narrow box still shows them whole.
        label: { color: '#e6e6e6', lineHeight: 14, formatter: (x: { name: string; value: unknown; percent: number }) => `${x.name}\n${formatValue(x.value, p.decimals)} (${Math.round(x.percent)}%)` },
        labelLine: { length: 6, length2: 6 },
        data: slices.map((s) => ({ name: s.name, value: s.value, itemStyle: { color: s.color } })),
      },
    ],
  };
}

function penLabel(pen: Pen, i: number): string {
  return text(pen.label, pen.binding.tag ?? `Value ${i + 1}`);
}

function SnapshotChart({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const pens = pensOf(c, 'pens', MAX_SLICES);
  const values = pens.map((pen) => readBinding(rt.scope, pen.binding).v);
  const labels = pens.map(penLabel);
  const colours = pens.map((pen, i) => colour(pen.color, PEN_COLOURS[i % PEN_COLOURS.length]));
  const { slices, left } = snapshotSlices(labels, values, colours);
  const key = JSON.stringify([slices, p.donut, p.decimals]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => snapshotOption(slices, p), [key]);
  const note = pens.length === 0 ? 'No value is bound to this chart.' : left.length ? `No share to show for ${left.join(', ')}` : null;
  return <EChart option={option} label={`${c.name || 'Snapshot chart'}: ${slices.map((s) => `${s.name} ${formatValue(s.value, p.decimals)}`).join(', ')}`} note={note} />;
}

export interface FlowLink {
  source: string;
  target: string;
  value: number;
  color?: string;
}

interface FlowDef {
  source: string;
  target: string;
  binding: Binding | null;
  color: unknown;
}

function flowDefs(c: Component): FlowDef[] {
  const list = c.props?.links;
  if (!Array.isArray(list)) return [];
  return list.slice(0, MAX_LINKS).flatMap((l): FlowDef[] => {
    if (!l || typeof l !== 'object') return [];
    const x = l as { source?: unknown; target?: unknown; value?: unknown; color?: unknown };
    const source = text(x.source).trim().slice(0, 100);
    const target = text(x.target).trim().slice(0, 100);
    if (!source || !target) return [];
    const binding = isBindingLike(x.value) ? x.value : typeof x.value === 'number' ? ({ kind: 'static', value: x.value } as Binding) : null;
    return [{ source, target, binding, color: x.color }];
  });
}

// The links a Sankey diagram can draw: positive flows between two different nodes that
// close no loop (the diagram has no way to draw one); the rest is named in `dropped`.
export function flowLinks(defs: { source: string; target: string; value: unknown; color?: string }[]): { nodes: string[]; links: FlowLink[]; dropped: string[] } {
  const links: FlowLink[] = [];
  const dropped: string[] = [];
  const next = new Map<string, Set<string>>();
  const reaches = (from: string, to: string): boolean => {
    const seen = new Set<string>();
    const stack = [from];
    while (stack.length) {
      const n = stack.pop()!;
      if (n === to) return true;
      if (seen.has(n)) continue;
      seen.add(n);
      for (const m of next.get(n) ?? []) stack.push(m);
    }
    return false;
  };
  for (const d of defs) {
    const name = `${d.source} → ${d.target}`;
    const v = typeof d.value === 'boolean' ? (d.value ? 1 : 0) : d.value;
    if (d.source === d.target || typeof v !== 'number' || !Number.isFinite(v) || v <= 0 || reaches(d.target, d.source)) {
      dropped.push(name);
      continue;
    }
    let s = next.get(d.source);
    if (!s) next.set(d.source, (s = new Set()));
    s.add(d.target);
    links.push({ source: d.source, target: d.target, value: v, color: d.color });
  }
  const nodes: string[] = [];
  for (const l of links) for (const n of [l.source, l.target]) if (!nodes.includes(n)) nodes.push(n);
  return { nodes, links, dropped };
}

export function flowOption(f: { nodes: string[]; links: FlowLink[] }, p: Record<string, unknown>): ChartOption {
  return {
    ...CHART_BASE,
    tooltip: { trigger: 'item', confine: true, formatter: (x: { name: string; value: unknown }) => `${x.name}: ${formatValue(x.value, p.decimals)}` },
    series: [
      {
        type: 'sankey',
        left: 8,
        right: 80,
        top: 8,
        bottom: 8,
        emphasis: { focus: 'adjacency' },
        label: { color: '#e6e6e6' },
        lineStyle: { color: 'source', opacity: 0.45 },
        data: f.nodes.map((n, i) => ({ name: n, itemStyle: { color: PEN_COLOURS[i % PEN_COLOURS.length] } })),
        links: f.links.map((l) => ({ source: l.source, target: l.target, value: l.value, lineStyle: l.color ? { color: l.color } : undefined })),
      },
    ],
  };
}

function FlowChart({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const defs = flowDefs(c);
  const read = defs.map((d) => ({ source: d.source, target: d.target, value: d.binding ? readBinding(rt.scope, d.binding).v : null, color: d.color === undefined ? undefined : colour(d.color, '') || undefined }));
  const f = flowLinks(read);
  const key = JSON.stringify([f, p.decimals]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => flowOption(f, p), [key]);
  const note = defs.length === 0 ? 'No flows are set for this chart.' : f.dropped.length ? `Not drawn (no flow or a loop): ${f.dropped.slice(0, 5).join(', ')}${f.dropped.length > 5 ? ', …' : ''}` : null;
  const total = f.links.reduce((n, l) => n + l.value, 0);
  return <EChart option={option} label={`${c.name || 'Flow chart'}: ${f.links.length} flows, ${formatValue(total, num(p.decimals, 1))} in all`} note={note} />;
}

export const LIVE = {
  'data.liveTable': LiveTable,
  'data.snapshotChart': SnapshotChart,
  'data.flowChart': FlowChart,
};
