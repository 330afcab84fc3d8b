// OEE: the plant's machines and lines for a shift or a production day, one machine's or
// line's detail with its hours, stops and stop Pareto, and the set-up per machine.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo, useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { oeeApi, type OEEConfig, type OEEConfigPage, type OEEFigures } from '../api/production';
import { useTypeNames } from '../machines/hooks';
import { roleRank, useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, DateTimeField, ErrorNotice, Field, FormError, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { EmptyState, FormActions, ListTable } from '../ui/list';
import { Bars, num, Pareto, pct, Stat, Stats, Tabs, when } from './ui';

type View = { kind: 'all' } | { kind: 'machine' | 'line'; id: number; name: string };

// Performance above 100 % means more parts were made than the ideal rate allows: the ideal
// is set slower than the machine really runs, so the figure is marked and the reason said.
export const OVER_IDEAL =
  'Performance above 100 %: more parts were made than the ideal parts per hour allow. The ideal rate is set slower than the machine runs; raise it in the OEE set-up.';

export const overIdeal = (v: number | null | undefined) => typeof v === 'number' && v > 100;

export function Performance({ v }: { v: number | null | undefined }) {
  if (!overIdeal(v)) return <>{pct(v)}</>;
  return (
    <span className="pover" title={OVER_IDEAL}>
      {pct(v)}{' '}
      <span className="pover__mark" role="img" aria-label="above the ideal rate">
        ▲
      </span>
    </span>
  );
}

export function Oee() {
  const { me } = useShell();
  const [tab, setTab] = useState<'views' | 'setup'>('views');
  const canSetUp = roleRank(me.user.role) >= 2;
  return (
    <div className="page">
      <PageHead title="OEE" meta="Availability × performance × quality, by shift or production day">
        {canSetUp ? (
          <Tabs
            label="OEE screens"
            value={tab}
            options={[
              ['views', 'Figures'],
              ['setup', 'Set-up'],
            ]}
            onChange={setTab}
          />
        ) : null}
      </PageHead>
      {tab === 'views' ? <Figures /> : <SetUp />}
    </div>
  );
}

export function tone(v: number | null, s: { good: number; fair: number }): 'good' | 'fair' | 'poor' | undefined {
  if (v === null) return undefined;
  return v >= s.good ? 'good' : v >= s.fair ? 'fair' : 'poor';
}

function Figures() {
  const { api } = useShell();
  const [period, setPeriod] = useState<'shift' | 'day'>('shift');
  const [at, setAt] = useState('');
  const [view, setView] = useState<View>({ kind: 'all' });
  const q: Record<string, string> = { period };
  if (at) q.at = new Date(at).toISOString();
  const all = useQuery({ queryKey: ['oee', q], queryFn: () => oeeApi.overview(api, q), refetchInterval: 30_000 });
  const detail = useQuery({
    queryKey: ['oee-detail', view, q],
    queryFn: () => (view.kind === 'line' ? oeeApi.line(api, view.id, q) : oeeApi.machine(api, (view as { id: number }).id, q)),
    enabled: view.kind !== 'all',
    refetchInterval: 30_000,
  });
  const settings = all.data?.settings ?? { good: 85, fair: 60 };
  return (
    <>
      <div className="ptoolbar">
        <Tabs
          label="Period"
          value={period}
          options={[
            ['shift', 'Shift'],
            ['day', 'Production day'],
          ]}
          onChange={setPeriod}
        />
        <DateTimeField label="At (empty: now)" value={at} onChange={(e) => setAt(e.target.value)} />
        {view.kind !== 'all' ? (
          <button type="button" className="btn" onClick={() => setView({ kind: 'all' })}>
            All machines
          </button>
        ) : null}
      </div>
      <ErrorNotice error={all.error} />
      {all.isPending ? <Spinner label="Working out OEE…" /> : null}
      {all.data && view.kind === 'all' ? (
        <>
          <p className="muted">
            {all.data.period.label} · {when(all.data.period.start)} to {when(all.data.period.end)}
          </p>
          {all.data.machines.length === 0 ? (
            <EmptyState title="No machine is set up for OEE" text={all.data.canConfigure ? 'Open Set-up and choose the running state and the part counter of a machine.' : 'A supervisor sets up OEE per machine.'} />
          ) : (
            <ListTable
              label="OEE by machine"
              rows={all.data.machines}
              rowKey={(m) => m.machineId}
              rowData={(m) => ({ 'data-machine': m.name })}
              columns={[
                {
                  header: 'Machine',
                  cell: (m) => (
                    <>
                      <button type="button" className="btn btn--ghost btn--small" onClick={() => setView({ kind: 'machine', id: m.machineId, name: m.name })}>
                        {m.name}
                      </button>
                      {m.missing.length ? <div className="field__error">No history for {m.missing.join(', ')}</div> : null}
                    </>
                  ),
                },
                { header: 'State', cell: (m) => m.state || m.status },
                { header: 'Availability', num: true, cell: (m) => pct(m.availability) },
                { header: 'Performance', num: true, cell: (m) => <Performance v={m.performance} /> },
                { header: 'Quality', num: true, cell: (m) => pct(m.quality) },
                { header: 'OEE', num: true, className: (m) => `pcell--${tone(m.oee, settings) ?? 'none'}`, cell: (m) => <strong>{pct(m.oee)}</strong> },
                { header: 'Parts', num: true, cell: (m) => num(m.parts, 0) },
              ]}
            />
          )}
          {all.data.machines.some((m) => overIdeal(m.performance)) ? <p className="muted small pover-note">▲ {OVER_IDEAL}</p> : null}
          {all.data.lines.length > 0 ? (
            <section className="card" aria-labelledby="oee-lines" style={{ marginTop: 16 }}>
              <h3 className="card__title" id="oee-lines">
                Lines
              </h3>
              {all.data.lines.map((l) => (
                <button key={l.lineId} type="button" className="btn btn--small" onClick={() => setView({ kind: 'line', id: l.lineId, name: l.name })}>
                  {l.name}: {pct(l.oee)}
                </button>
              ))}
            </section>
          ) : null}
        </>
      ) : null}
      {view.kind !== 'all' ? (
        <>
          <ErrorNotice error={detail.error} />
          {detail.isPending ? <Spinner label="Working out OEE…" /> : null}
          {detail.data ? <Detail d={detail.data} settings={settings} /> : null}
        </>
      ) : null}
    </>
  );
}

function Detail({ d, settings }: { d: { name: string; period: { label: string; start: string; end: string }; summary: OEEFigures; hours: OEEFigures[]; stops: { start: string; minutes: number; reason: string; ongoing: boolean; machine?: string }[]; hasReasons: boolean }; settings: { good: number; fair: number } }) {
  const s = d.summary;
  const pareto = useMemo(() => {
    const by = new Map<string, number>();
    for (const st of d.stops) by.set(st.reason || 'No reason given', (by.get(st.reason || 'No reason given') ?? 0) + st.minutes);
    return [...by.entries()].map(([label, value]) => ({ label, value })).sort((a, b) => b.value - a.value);
  }, [d.stops]);
  return (
    <>
      <h3>{d.name}</h3>
      <p className="muted">
        {d.period.label} · {when(d.period.start)} to {when(d.period.end)}
      </p>
      <Stats>
        <Stat label="Availability" value={pct(s.availability)} />
        <Stat label="Performance" value={<Performance v={s.performance} />} />
        <Stat label="Quality" value={pct(s.quality)} />
        <Stat label="OEE" value={pct(s.oee)} tone={tone(s.oee, settings)} />
        <Stat label="Running hours" value={`${num(s.runHours, 2)} of ${num(s.plannedHours, 2)}`} />
        <Stat label="Parts (good)" value={`${num(s.parts, 0)} (${num(s.good, 0)})`} />
      </Stats>
      {overIdeal(s.performance) ? <Notice kind="warning">{OVER_IDEAL}</Notice> : null}
      <div className="pcols">
        <section className="card" aria-labelledby="oee-hours">
          <h3 className="card__title" id="oee-hours">
            OEE by hour
          </h3>
          <Bars title="OEE by hour" unit="%" max={100} points={d.hours.map((h) => ({ label: h.label, value: h.oee }))} />
        </section>
        <section className="card" aria-labelledby="oee-pareto">
          <h3 className="card__title" id="oee-pareto">
            Stop Pareto
          </h3>
          {!d.hasReasons ? <p className="muted small">No reason tag is set up; stops show without a reason.</p> : null}
          <Pareto title="Stop minutes by reason" unit="Minutes" items={pareto} />
        </section>
      </div>
      <section className="card" aria-labelledby="oee-stops">
        <h3 className="card__title" id="oee-stops">
          Stops
        </h3>
        {d.stops.length === 0 ? <p className="muted">No stops.</p> : null}
        {d.stops.length > 0 ? (
          <ListTable
            wrap={false}
            rows={d.stops}
            rowKey={(_, i) => i}
            rowData={(st) => ({ 'data-stop': st.reason })}
            columns={[
              { header: 'From', cell: (st) => when(st.start) },
              { header: 'Machine', cell: (st) => st.machine ?? d.name },
              {
                header: 'Minutes',
                num: true,
                cell: (st) => (
                  <>
                    {num(st.minutes, 0)}
                    {st.ongoing ? ' (still stopped)' : ''}
                  </>
                ),
              },
              { header: 'Reason', cell: (st) => st.reason || '—' },
            ]}
          />
        ) : null}
      </section>
    </>
  );
}

function SetUp() {
  const { api } = useShell();
  const qc = useQueryClient();
  const page = useQuery({ queryKey: ['oee-config'], queryFn: () => oeeApi.config(api) });
  const [editing, setEditing] = useState<number | null>(null);
  if (!page.data) return page.error ? <ErrorNotice error={page.error} /> : <Spinner label="Loading…" />;
  const p = page.data;
  const tagName = (id?: number) => p.tags.find((t) => t.id === id)?.name ?? '—';
  return (
    <>
      <ThresholdForm settings={p.settings} />
      <ListTable
        label="OEE set-up by machine"
        rows={p.machines.map((m) => ({ m, c: p.configs.find((x) => x.machineId === m.id) }))}
        rowKey={({ m }) => m.id}
        rowData={({ m }) => ({ 'data-machine': m.name })}
        columns={[
          { header: 'Machine', cell: ({ m }) => m.name },
          { header: 'Line', cell: ({ m }) => m.lineName || '—' },
          { header: 'Running', cell: ({ c }) => (c ? tagName(c.runningTagId) : <span className="muted">Not set up</span>) },
          { header: 'Part counter', cell: ({ c }) => (c ? tagName(c.countTagId) : '—') },
          { header: 'Ideal per hour', num: true, cell: ({ c }) => (c ? num(c.idealPerHour, 0) : '—') },
          {
            header: <span className="sr-only">Action</span>,
            cell: ({ m, c }) => (
              <button type="button" className="btn btn--small" onClick={() => setEditing(m.id)}>
                {c ? `Change ${m.name}` : `Set up ${m.name}`}
              </button>
            ),
          },
        ]}
      />
      {editing !== null ? (
        <ConfigDialog
          page={p}
          machineId={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            void qc.invalidateQueries({ queryKey: ['oee-config'] });
            void qc.invalidateQueries({ queryKey: ['oee'] });
          }}
        />
      ) : null}
    </>
  );
}

function ThresholdForm({ settings }: { settings: { good: number; fair: number } }) {
  const { api } = useShell();
  const [s, setS] = useState(settings);
  const save = useMutation({ mutationFn: () => oeeApi.putSettings(api, s) });
  const fe = fieldErrors(save.error);
  return (
    <form
      className="card ptoolbar"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate();
      }}
      noValidate
    >
      <Field label="Good from (% OEE)" type="number" value={s.good} onChange={(e) => setS({ ...s, good: Number(e.target.value) })} error={fe.good} />
      <Field label="Fair from (% OEE)" type="number" value={s.fair} onChange={(e) => setS({ ...s, fair: Number(e.target.value) })} error={fe.fair} />
      <button type="submit" className="btn" disabled={save.isPending}>
        Save colours
      </button>
      {save.isSuccess ? <span role="status">Saved.</span> : null}
      <FormError error={save.error} />
    </form>
  );
}

function reasonText(codes: Record<string, string> | null): string {
  return Object.entries(codes ?? {})
    .map(([k, v]) => `${k}=${v}`)
    .join('\n');
}

function readReasons(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) out[line.slice(0, i).trim()] = line.slice(i + 1).trim();
  }
  return out;
}

function ConfigDialog({ page, machineId, onClose, onSaved }: { page: OEEConfigPage; machineId: number; onClose: () => void; onSaved: () => void }) {
  const { api } = useShell();
  const typeName = useTypeNames();
  const machine = page.machines.find((m) => m.id === machineId)!;
  const blank: OEEConfig = { machineId, runningTagId: 0, countTagId: 0, countIsGood: false, rejectTagId: 0, idealPerHour: 0, plannedShifts: null, reasonTagId: 0, reasonCodes: null, minStopMinutes: 0 };
  const [c, setC] = useState<OEEConfig>(page.configs.find((x) => x.machineId === machineId) ?? blank);
  const [reasons, setReasons] = useState(reasonText(c.reasonCodes));
  const [warnings, setWarnings] = useState<string[] | null>(null);
  const exists = page.configs.some((x) => x.machineId === machineId);
  const save = useMutation({
    mutationFn: () => oeeApi.putConfig(api, { ...c, reasonCodes: reasons.trim() ? readReasons(reasons) : null }),
    onSuccess: (r) => {
      onSaved();
      if (r.warnings.length) setWarnings(r.warnings);
      else onClose();
    },
  });
  const remove = useMutation({
    mutationFn: () => oeeApi.deleteConfig(api, machineId),
    onSuccess: () => {
      onSaved();
      onClose();
    },
  });
  const fe = fieldErrors(save.error);
  const tags = page.tags.filter((t) => t.machine === machine.name);
  const tagOptions = [['0', 'None'], ...tags.map((t) => [String(t.id), `${t.name} (${typeName(t.machine, t.dataType)})${t.logged ? '' : ' – not logged'}`] as const)] as const;
  const pick = (k: 'runningTagId' | 'countTagId' | 'rejectTagId' | 'reasonTagId', label: string) => (
    <SelectField label={label} value={String(c[k])} options={tagOptions} onChange={(e) => setC({ ...c, [k]: Number(e.target.value) })} error={fe[k]} />
  );
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  const planned = c.plannedShifts;
  return (
    <Dialog title={`OEE of ${machine.name}`} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        {warnings ? (
          <Notice kind="warning">
            Saved, with warnings:
            <ul>
              {warnings.map((w) => (
                <li key={w}>{w}</li>
              ))}
            </ul>
          </Notice>
        ) : null}
        <FormError error={save.error} />
        <div className="row">
          {pick('runningTagId', 'Running state (on/off tag)')}
          {pick('countTagId', 'Part counter')}
        </div>
        <CheckField label="The counter counts good parts only" checked={c.countIsGood} onChange={(e) => setC({ ...c, countIsGood: e.target.checked })} />
        <div className="row">
          {pick('rejectTagId', 'Reject counter')}
          <Field label="Ideal parts per hour" type="number" step="any" value={c.idealPerHour} onChange={(e) => setC({ ...c, idealPerHour: Number(e.target.value) })} error={fe.idealPerHour} />
        </div>
        <div className="row">
          {pick('reasonTagId', 'Stop reason code tag')}
          <Field label="Shortest stop counted (minutes)" type="number" value={c.minStopMinutes} onChange={(e) => setC({ ...c, minStopMinutes: Number(e.target.value) })} error={fe.minStopMinutes} />
        </div>
        <TextAreaField label="Stop reasons, one a line as code=reason (e.g. 3=Material missing)" value={reasons} onChange={(e) => setReasons(e.target.value)} error={fe.reasonCodes} />
        <fieldset className="fieldset">
          <legend>Planned shifts</legend>
          <CheckField label="Every shift is planned" checked={planned === null} onChange={(e) => setC({ ...c, plannedShifts: e.target.checked ? null : page.shifts.map((s) => s.name) })} />
          {planned !== null
            ? page.shifts.map((s) => (
                <CheckField
                  key={s.name}
                  label={`Shift ${s.name} (from ${s.start})`}
                  checked={planned.includes(s.name)}
                  onChange={(e) => setC({ ...c, plannedShifts: e.target.checked ? [...planned, s.name] : planned.filter((x) => x !== s.name) })}
                />
              ))
            : null}
          {fe.plannedShifts ? <div className="field__error">{fe.plannedShifts}</div> : null}
        </fieldset>
        {remove.error ? <ErrorNotice error={remove.error} /> : null}
        <FormActions onCancel={onClose} framedCancel cancelLabel={warnings ? 'Close' : 'Cancel'} label="Save OEE set-up" pending={save.isPending}>
          {exists ? (
            <button type="button" className="btn btn--danger" onClick={() => remove.mutate()} disabled={remove.isPending}>
              Stop OEE for {machine.name}
            </button>
          ) : null}
        </FormActions>
      </form>
    </Dialog>
  );
}
