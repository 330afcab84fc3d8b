// Administrators: trends of logged tags. Several pens, each with its unit; the period is
// chosen, zoomed and panned on the chart, and every change reloads each pen at the
// resolution the chart can show (the server thins and summarises). "Live" keeps the
// window ending now. The state timeline shows the same pens as bands of the value in
// force, read as changes (never averaged).
import { useQueries, useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ApiError } from '../api/client';
import { useKeptAnswers } from '../api/kept';
import { formatTime } from '../format';
import { StateTimeline, type TimelineRow } from './StateTimeline';
import { TrendChart, type Pen } from './TrendChart';
import { historyApi, pointsFor, toRuns } from './series';
import { toSegments } from './timeline';
import { DateTimeField, ErrorNotice, Notice, PageHead, SelectField } from '../ui/controls';
import { useShell } from '../shell/context';

const COLORS = ['#1d64a8', '#c0292b', '#2e7d4f', '#a35d00', '#6a3fa0', '#00838f', '#ad1457', '#5d6b78'];
const H = 3_600_000;
const PRESETS: [string, number][] = [
  ['15 minutes', H / 4],
  ['1 hour', H],
  ['8 hours', 8 * H],
  ['24 hours', 24 * H],
  ['7 days', 7 * 24 * H],
  ['30 days', 30 * 24 * H],
];
export const RELOAD_DEBOUNCE_MS = 250;
export const LIVE_REFRESH_MS = 5000;
// Changes a timeline band asks for; more than this in the period ends the band early.
export const TIMELINE_CHANGES = 5000;
type Mode = 'lines' | 'states';

interface TagChoice {
  id: number;
  label: string;
  unit: string;
}

function localInput(t: number): string {
  const d = new Date(t - new Date(t).getTimezoneOffset() * 60_000);
  return d.toISOString().slice(0, 16);
}

export function Trends() {
  const { api } = useShell();
  const tags = useQuery({ queryKey: ['live-tags'], queryFn: () => api.liveSnapshot(), staleTime: 60_000 });
  const [pens, setPens] = useState<number[]>([]);
  const [range, setRange] = useState<[number, number]>(() => {
    const now = Date.now();
    return [now - H, now];
  });
  // The period asked of the server follows the shown one once zooming pauses.
  const [asked, setAsked] = useState(range);
  const [live, setLive] = useState(true);
  const [mode, setMode] = useState<Mode>('lines');
  const [width, setWidth] = useState(800);
  const history = useRef<[number, number][]>([]);

  useEffect(() => {
    const t = setTimeout(() => setAsked(range), RELOAD_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [range]);

  useEffect(() => {
    if (!live) return;
    const t = setInterval(() => {
      setRange(([a, b]) => {
        const now = Date.now();
        return [now - (b - a), now];
      });
    }, LIVE_REFRESH_MS);
    return () => clearInterval(t);
  }, [live]);

  const choices: TagChoice[] = useMemo(
    () => (tags.data?.values ?? []).filter((v) => v.tagId > 0).map((v) => ({ id: v.tagId, label: `${v.machine} · ${v.tag}`, unit: v.u ?? '' })),
    [tags.data],
  );
  const byId = useMemo(() => new Map(choices.map((c) => [c.id, c])), [choices]);
  const states = mode === 'states';
  const maxPoints = states ? TIMELINE_CHANGES : pointsFor(width);
  const results = useQueries({
    queries: pens.map((id) => ({
      queryKey: ['history', id, asked[0], asked[1], maxPoints, mode],
      queryFn: ({ signal }: { signal: AbortSignal }) => historyApi.tag(api, id, asked[0], asked[1], maxPoints, states ? 'changes' : undefined, signal).then((h) => ({ ...h, mode })),
      staleTime: 30_000,
    })),
  });

  // Each pen keeps its last answer while the next one loads (a new period, a live step).
  const answers = useKeptAnswers(results, pens.map(String));

  const drawn: Pen[] = useMemo(
    () =>
      pens.map((id, i) => ({
        id,
        label: byId.get(id)?.label ?? `tag ${id}`,
        unit: byId.get(id)?.unit ?? '',
        color: COLORS[i % COLORS.length],
        runs: answers[i]?.mode === 'lines' ? toRuns(answers[i]?.points ?? []) : [],
      })),
    // Each answer's data changes only with a new answer.
    [pens, byId, ...answers],
  );
  // An answer of the other mode, kept while the new one loads, is not drawn as bands.
  const bands: TimelineRow[] = useMemo(
    () =>
      pens.map((id, i) => {
        const d = answers[i];
        const own = d?.mode === mode;
        return {
          id,
          label: byId.get(id)?.label ?? `tag ${id}`,
          unit: byId.get(id)?.unit ?? '',
          segments: states && own ? toSegments(d.points ?? [], range[0], range[1]) : [],
          truncated: own ? d.truncated : false,
        };
      }),
    [pens, byId, states, mode, range, ...answers],
  );

  const onRange = useCallback((a: number, b: number) => {
    setRange((cur) => {
      history.current.push(cur);
      if (history.current.length > 50) history.current.shift();
      return [a, b];
    });
    // Looking back stops following now, unless the window still ends now.
    setLive(b >= Date.now() - 1000);
  }, []);
  const onWidth = useCallback((px: number) => setWidth(px), []);

  const span = range[1] - range[0];
  const loading = results.some((r) => r.isFetching);
  return (
    <div className="page">
      <PageHead title="Trends" meta={loading ? 'Loading…' : `${formatTime(range[0])} – ${formatTime(range[1])}`} />
      <section className="card" aria-label="Trend">
        <div className="row trend__bar">
          <SelectField
            label="Add a tag"
            value=""
            onChange={(e) => {
              const id = Number(e.target.value);
              if (id && !pens.includes(id)) setPens([...pens, id]);
            }}
            options={[['', tags.isPending ? 'Loading tags…' : 'Choose a tag'], ...choices.filter((c) => !pens.includes(c.id)).map((c) => [String(c.id), c.label] as const)]}
          />
          <SelectField
            label="Period"
            value={String(PRESETS.find(([, ms]) => ms === span)?.[1] ?? '')}
            onChange={(e) => {
              const ms = Number(e.target.value);
              if (!ms) return;
              const end = live ? Date.now() : range[1];
              onRange(end - ms, end);
            }}
            options={[...(PRESETS.some(([, ms]) => ms === span) ? [] : [['', 'Custom'] as const]), ...PRESETS.map(([l, ms]) => [String(ms), `Last ${l}`] as const)]}
          />
          <DateTimeField label="From" value={localInput(range[0])} onChange={(e) => e.target.value && onRange(new Date(e.target.value).getTime(), range[1])} />
          <DateTimeField label="To" value={localInput(range[1])} onChange={(e) => e.target.value && onRange(range[0], new Date(e.target.value).getTime())} />
        </div>
        <div className="row">
          <button type="button" className="btn btn--small" onClick={() => onRange(range[0] - span / 2, range[1] - span / 2)}>
            ◀ Earlier
          </button>
          <button type="button" className="btn btn--small" onClick={() => onRange(range[0] + span / 2, Math.min(Date.now(), range[1] + span / 2))}>
            Later ▶
          </button>
          <button type="button" className="btn btn--small" onClick={() => onRange(range[0] - span / 2, range[1] + span / 2)}>
            Zoom out
          </button>
          <button
            type="button"
            className="btn btn--small"
            disabled={history.current.length === 0}
            onClick={() => {
              const prev = history.current.pop();
              if (prev) setRange(prev);
            }}
          >
            Back
          </button>
          <SelectField
            label="Show as"
            value={mode}
            onChange={(e) => setMode(e.target.value as Mode)}
            options={[
              ['lines', 'Trend lines'],
              ['states', 'State timeline'],
            ]}
          />
          <label className="radio">
            <input
              type="checkbox"
              checked={live}
              onChange={(e) => {
                setLive(e.target.checked);
                if (e.target.checked) setRange([Date.now() - span, Date.now()]);
              }}
            />{' '}
            Live
          </label>
        </div>
        {pens.length === 0 ? (
          <p className="muted">Add a tag to draw its history. Only tags that a data table logs have one.</p>
        ) : states ? (
          <StateTimeline rows={bands} from={range[0]} to={range[1]} onRange={onRange} />
        ) : (
          <TrendChart pens={drawn} from={range[0]} to={range[1]} onRange={onRange} onWidth={onWidth} />
        )}
        <ul className="pens" aria-label="Pens">
          {drawn.map((p, i) => {
            const r = results[i];
            const err = r?.error;
            const d = answers[i];
            return (
              <li key={p.id} className="pen" data-pen={p.id}>
                <span className="pen__swatch" style={{ background: p.color }} aria-hidden="true" />
                <span className="pen__label">
                  {p.label}
                  {p.unit ? ` (${p.unit})` : ''}
                </span>
                {d ? (
                  <span className="muted small">
                    {' '}
                    {(d.points ?? []).length} {states ? 'changes' : 'points'} from {d.table}.{d.column}
                    {d.bucketMs ? `, averaged over ${Math.round(d.bucketMs / 1000)} s` : ''}
                    {d.summaryUntil ? ', hourly summaries for the older part' : ''}
                  </span>
                ) : null}
                {err ? (
                  err instanceof ApiError && err.code === 'NOT_STORED' ? <Notice kind="warning">{err.message}</Notice> : <ErrorNotice error={err} />
                ) : null}
                <button type="button" className="btn btn--small btn--ghost" aria-label={`Remove ${p.label}`} onClick={() => setPens(pens.filter((x) => x !== p.id))}>
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
        <p className="muted small">Drag across the chart to zoom in, use the wheel to zoom around the pointer, double-click to zoom out; with the chart focused the arrow keys move and + and - zoom.</p>
      </section>
    </div>
  );
}
