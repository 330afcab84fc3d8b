// Energy and utilities: consumption and cost by period with a chart and the CSV, the
// daily targets' events, and (supervisors and administrators) meters, tariffs and the
// alert settings.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { energyApi, UTILITIES, type EnergyMeter, type EnergySettings, type Tariff } from '../api/production';
import { Link } from 'react-router';
import { isAdmin, roleRank, useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, DateTimeField, ErrorNotice, Field, FormError, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { EmptyState, FormActions, ListTable } from '../ui/list';
import { rowKey, sentIndex } from '../ui/rowkey';
import { Bars, currencyChoices, DownloadButton, inCurrency, num, optNumber, Stat, Stats, Tabs, when } from './ui';

const PERIODS = [
  ['today', 'Today'],
  ['yesterday', 'Yesterday'],
  ['shift', 'This shift'],
  ['month', 'This month'],
  ['lastmonth', 'Last month'],
  ['custom', 'Custom range'],
] as const;

type Tab = 'use' | 'meters' | 'tariffs' | 'settings';

export function Energy() {
  const { me } = useShell();
  const editor = roleRank(me.user.role) >= 2;
  const [tab, setTab] = useState<Tab>('use');
  const tabs: [Tab, string][] = [['use', 'Consumption and cost']];
  if (editor) tabs.push(['meters', 'Meters'], ['tariffs', 'Tariffs'], ['settings', 'Alerts']);
  return (
    <div className="page">
      <PageHead title="Energy and utilities" meta="Consumption and cost by meter, with the daily targets">
        <Tabs label="Energy views" value={tab} options={tabs} onChange={setTab} />
      </PageHead>
      {tab === 'use' ? <Consumption /> : tab === 'meters' ? <Meters /> : tab === 'tariffs' ? <Tariffs /> : <AlertSettings />}
    </div>
  );
}

// A report of every utility's use and cost per day of the month, mailed and filed like any
// report once its recipients are set.
function MonthlyReport() {
  const { api } = useShell();
  const qc = useQueryClient();
  const make = useMutation({
    mutationFn: () => energyApi.reportTemplate(api),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['reports'] }),
  });
  return (
    <span className="pdownload">
      <button type="button" className="btn" disabled={make.isPending} onClick={() => make.mutate()}>
        {make.isPending ? 'Making the report…' : 'Make a monthly utility report'}
      </button>
      {make.data ? (
        <span role="status">
          Made “{make.data.name}”. <Link to={`/admin/reports/${make.data.id}`}>Open it in Reports</Link> to choose its recipients and schedule.
        </span>
      ) : null}
      <ErrorNotice error={make.error} />
    </span>
  );
}

// One rounding for every amount used, the cards' totals and the tables' figures alike (as
// the monthly report prints them), so a total reads as the sum of the rows under it.
const USE_DECIMALS = 2;
const used = (v: number | null | undefined) => num(v, USE_DECIMALS);

function Consumption() {
  const { api, me } = useShell();
  const [period, setPeriod] = useState('today');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [meterId, setMeterId] = useState(0);
  const q: Record<string, string> = { period };
  if (period === 'custom') {
    if (from) q.from = new Date(from).toISOString();
    if (to) q.to = new Date(to).toISOString();
  }
  const ready = period !== 'custom' || (from !== '' && to !== '');
  const sum = useQuery({ queryKey: ['energy-summary', q], queryFn: () => energyApi.summary(api, q), enabled: ready });
  const events = useQuery({ queryKey: ['energy-events'], queryFn: () => energyApi.events(api) });
  const s = sum.data;
  const meter = s?.meters.find((m) => m.id === meterId) ?? s?.meters[0];
  return (
    <>
      <div className="ptoolbar">
        <SelectField label="Period" value={period} options={PERIODS} onChange={(e) => setPeriod(e.target.value)} />
        {period === 'custom' ? (
          <>
            <DateTimeField label="From" value={from} onChange={(e) => setFrom(e.target.value)} />
            <DateTimeField label="To" value={to} onChange={(e) => setTo(e.target.value)} />
          </>
        ) : null}
        <DownloadButton api={api} label="Download CSV" fetch={(a) => energyApi.exportCSV(a, q)} />
        {isAdmin(me) ? <MonthlyReport /> : null}
      </div>
      {!ready ? <Notice kind="info">Choose the start and the end of the range.</Notice> : null}
      {sum.isPending && ready ? <Spinner label="Adding up the meters…" /> : null}
      <ErrorNotice error={sum.error} />
      {s ? (
        <>
          <p className="muted">
            {s.label} · {when(s.from)} to {when(s.to)}
          </p>
          <Stats>
            <Stat label={inCurrency('Total cost', s.currency)} value={num(s.cost, 2)} />
            {s.utilities.map((u) => (
              <Stat key={u.utility} label={`${u.name} (${u.unit})`} value={used(u.consumption)} />
            ))}
          </Stats>
          {s.meters.length === 0 ? (
            <EmptyState title="No meters yet" text="Supervisors add meters under Meters: a tag that counts or measures a utility." />
          ) : (
            <div className="pcols">
              <section className="card" aria-labelledby="en-meters">
                <h3 className="card__title" id="en-meters">
                  By meter
                </h3>
                <ListTable
                  rows={s.meters}
                  rowKey={(m) => m.id}
                  rowClass={(m) => (m.id === meter?.id ? 'row--on' : undefined)}
                  columns={[
                    {
                      header: 'Meter',
                      cell: (m) => (
                        <>
                          <button type="button" className="btn btn--ghost btn--small" onClick={() => setMeterId(m.id)}>
                            {m.name}
                          </button>
                          {m.problem ? <div className="field__error">{m.problem}</div> : null}
                        </>
                      ),
                    },
                    {
                      header: 'Use',
                      num: true,
                      cell: (m) => (
                        <>
                          {used(m.consumption)} {m.unit}
                        </>
                      ),
                    },
                    { header: inCurrency('Cost', s.currency), num: true, cell: (m) => num(m.cost, 2) },
                    { header: 'Target', cell: (m) => (m.target ? m.over ? <span className="pill pill--error">Over ({m.overDays} d)</span> : <span className="pill pill--ok">Within</span> : '—') },
                  ]}
                />
              </section>
              <section className="card" aria-labelledby="en-trend">
                <h3 className="card__title" id="en-trend">
                  {meter ? `${meter.name} by ${s.bucket}` : 'Trend'}
                </h3>
                {meter ? <Bars title={`${meter.name} consumption`} unit={meter.unit} points={meter.series.map((p) => ({ label: p.label, value: p.consumption, mark: p.over }))} /> : null}
                <p className="muted small">Red bars passed the meter's daily target.</p>
              </section>
            </div>
          )}
        </>
      ) : null}
      <section className="card" aria-labelledby="en-events">
        <h3 className="card__title" id="en-events">
          Daily target events (31 days)
        </h3>
        <ErrorNotice error={events.error} />
        {events.data && events.data.length === 0 ? <p className="muted">No meter passed its daily target.</p> : null}
        {events.data && events.data.length > 0 ? (
          <ListTable
            wrap={false}
            label="Days over target"
            rows={events.data.slice(0, 100)}
            rowKey={(_, i) => i}
            columns={[
              { header: 'Day', cell: (e) => e.day },
              { header: 'Meter', cell: (e) => e.meterName },
              {
                header: 'Used',
                num: true,
                cell: (e) => (
                  <>
                    {used(e.consumption)} {e.unit}
                  </>
                ),
              },
              {
                header: 'Target',
                num: true,
                cell: (e) => (
                  <>
                    {used(e.target)} {e.unit}
                  </>
                ),
              },
              { header: 'Mailed', cell: (e) => (e.notified ? 'Yes' : 'No') },
            ]}
          />
        ) : null}
      </section>
    </>
  );
}

const BLANK_METER: Partial<EnergyMeter> = { name: '', tagId: 0, utility: 'electricity', unit: 'kWh', method: 'counter', factor: 1, area: '', alert: false, description: '', sortOrder: 0 };

function Meters() {
  const { api } = useShell();
  const qc = useQueryClient();
  const meters = useQuery({ queryKey: ['energy-meters'], queryFn: () => energyApi.meters(api) });
  const [editing, setEditing] = useState<Partial<EnergyMeter> | null>(null);
  return (
    <>
      <div className="toolbar">
        <span className="muted">A meter reads one tag: a counter that keeps counting, or a rate that is added up over time.</span>
        <button type="button" className="btn btn--primary" onClick={() => setEditing({ ...BLANK_METER })}>
          Add a meter
        </button>
      </div>
      <ErrorNotice error={meters.error} />
      {meters.data ? (
        <ListTable
          rows={meters.data}
          emptyText="No meters yet."
          rowKey={(m) => m.id}
          columns={[
            {
              header: 'Name',
              cell: (m) => (
                <button type="button" className="btn btn--ghost btn--small" onClick={() => setEditing(m)}>
                  {m.name}
                </button>
              ),
            },
            { header: 'Utility', cell: (m) => UTILITIES.find(([u]) => u === m.utility)?.[1] ?? m.utility },
            { header: 'Tag', className: 'mono', cell: (m) => m.tagPath ?? m.tagId },
            { header: 'Reads', cell: (m) => (m.method === 'rate' ? 'Rate' : 'Counter') },
            { header: 'Daily target', num: true, cell: (m) => (m.dailyTarget ? `${used(m.dailyTarget)} ${m.unit}` : '—') },
          ]}
        />
      ) : null}
      {editing ? (
        <MeterDialog
          meter={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void qc.invalidateQueries({ queryKey: ['energy-meters'] });
            void qc.invalidateQueries({ queryKey: ['energy-summary'] });
          }}
        />
      ) : null}
    </>
  );
}

function MeterDialog({ meter, onClose, onSaved }: { meter: Partial<EnergyMeter>; onClose: () => void; onSaved: () => void }) {
  const { api } = useShell();
  const opts = useQuery({ queryKey: ['energy-options'], queryFn: () => energyApi.options(api) });
  const [m, setM] = useState<Partial<EnergyMeter>>(meter);
  const [target, setTarget] = useState(meter.dailyTarget ? String(meter.dailyTarget) : '');
  const save = useMutation({ mutationFn: (x: Partial<EnergyMeter>) => energyApi.saveMeter(api, x), onSuccess: onSaved });
  const remove = useMutation({ mutationFn: () => energyApi.deleteMeter(api, meter.id!), onSuccess: onSaved });
  const fe = fieldErrors(save.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const t = optNumber(target);
    save.mutate({ ...m, dailyTarget: t === null ? null : t });
  };
  const tags = opts.data?.tags ?? [];
  return (
    <Dialog title={meter.id ? `Meter ${meter.name}` : 'New meter'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        <FormError error={save.error} />
        <div className="row">
          <Field label="Name" value={m.name ?? ''} onChange={(e) => setM({ ...m, name: e.target.value })} error={fe.name} />
          <SelectField label="Utility" value={m.utility ?? 'electricity'} options={UTILITIES} onChange={(e) => setM({ ...m, utility: e.target.value })} error={fe.utility} />
        </div>
        <div className="row">
          <SelectField
            label="Tag"
            value={String(m.tagId ?? 0)}
            options={[['0', 'Choose a tag'], ...tags.map((t) => [String(t.id), `${t.name}${t.unit ? ` (${t.unit})` : ''}${t.logged ? '' : ' – not logged'}`] as const)]}
            onChange={(e) => setM({ ...m, tagId: Number(e.target.value) })}
            error={fe.tagId}
          />
          <SelectField
            label="The tag is"
            value={m.method ?? 'counter'}
            options={[
              ['counter', 'A counter (totalised reading)'],
              ['rate', 'A rate (added up over time)'],
            ]}
            onChange={(e) => setM({ ...m, method: e.target.value })}
            error={fe.method}
          />
        </div>
        <div className="row">
          <Field label="Unit" value={m.unit ?? ''} onChange={(e) => setM({ ...m, unit: e.target.value })} error={fe.unit} />
          <Field label="Factor" type="number" value={m.factor ?? 1} onChange={(e) => setM({ ...m, factor: Number(e.target.value) })} error={fe.factor} hint="Multiplies the tag's value into the unit" />
          <Field label="Daily target" inputMode="decimal" value={target} onChange={(e) => setTarget(e.target.value)} error={fe.dailyTarget} hint="Empty: no target" />
        </div>
        <div className="row">
          <SelectField
            label="Machine"
            value={String(m.machineId ?? 0)}
            options={[['0', 'None'], ...(opts.data?.machines ?? []).map((x) => [String(x.id), x.name] as const)]}
            onChange={(e) => setM({ ...m, machineId: Number(e.target.value) || null })}
            error={fe.machineId}
          />
          <Field label="Area" value={m.area ?? ''} onChange={(e) => setM({ ...m, area: e.target.value })} error={fe.area} />
        </div>
        <CheckField label="Alert when the daily target is passed" checked={!!m.alert} onChange={(e) => setM({ ...m, alert: e.target.checked })} />
        <TextAreaField label="Description" value={m.description ?? ''} onChange={(e) => setM({ ...m, description: e.target.value })} error={fe.description} />
        {remove.error ? <ErrorNotice error={remove.error} /> : null}
        <FormActions onCancel={onClose} framedCancel label="Save meter" pending={save.isPending}>
          {meter.id ? (
            <button type="button" className="btn btn--danger" onClick={() => remove.mutate()} disabled={remove.isPending}>
              Delete meter
            </button>
          ) : null}
        </FormActions>
      </form>
    </Dialog>
  );
}

function Tariffs() {
  const { api } = useShell();
  const tariffs = useQuery({ queryKey: ['energy-tariffs'], queryFn: () => energyApi.tariffs(api) });
  const settings = useQuery({ queryKey: ['energy-settings'], queryFn: () => energyApi.settings(api) });
  // The currency the costs show in: the plant's, else this browser language's.
  const today = useQuery({ queryKey: ['energy-summary', { period: 'today' }], queryFn: () => energyApi.summary(api, { period: 'today' }) });
  const currency = settings.data?.currency || today.data?.currency || '';
  return (
    <>
      <p className="muted">A price per unit for each utility, with optional time-of-day bands (hours 0 to 24, local time).</p>
      <ErrorNotice error={tariffs.error ?? settings.error} />
      {settings.data ? <CurrencyCard settings={settings.data} browser={settings.data.currency ? '' : (today.data?.currency ?? '')} /> : null}
      {/* A card starts from the stored tariff: one shown before it arrived would save over it. */}
      {tariffs.isPending ? <Spinner label="Loading the tariffs…" /> : null}
      {tariffs.data
        ? UTILITIES.map(([u, name]) => (
            <TariffCard key={u} name={name} currency={currency} tariff={tariffs.data.find((t) => t.utility === u) ?? { utility: u, price: 0, bands: [] }} />
          ))
        : null}
    </>
  );
}

// The plant's currency, which every price and cost of these pages is in.
function CurrencyCard({ settings, browser }: { settings: EnergySettings; browser: string }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [code, setCode] = useState(settings.currency);
  const save = useMutation({
    mutationFn: () => energyApi.putSettings(api, { alertEmails: settings.alertEmails, systemRules: settings.systemRules, currency: code }),
    onSuccess: (x) => {
      qc.setQueryData(['energy-settings'], x);
      void qc.invalidateQueries({ queryKey: ['energy-summary'] });
    },
  });
  const fe = fieldErrors(save.error);
  const unset = browser ? `Not set: each browser's language decides (here ${browser})` : "Not set: each browser's language decides";
  return (
    <form
      className="card"
      aria-label="Currency"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate();
      }}
      noValidate
    >
      <h3 className="card__title">Currency</h3>
      <FormError error={save.error} />
      {save.isSuccess && save.data.currency === code ? <Notice kind="info">Saved.</Notice> : null}
      <div className="row">
        <SelectField label="Prices and costs are in" value={code} options={[['', unset], ...currencyChoices()]} onChange={(e) => setCode(e.target.value)} error={fe.currency} />
      </div>
      <FormActions label="Save currency" pending={save.isPending} />
    </form>
  );
}

function TariffCard({ name, tariff, currency }: { name: string; tariff: Tariff; currency: string }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [t, setT] = useState(tariff);
  const [saved, setSaved] = useState(false);
  // The bands of the last save: a refusal names a band by its place in them.
  const [sent, setSent] = useState<Tariff['bands']>([]);
  const save = useMutation({
    mutationFn: () => energyApi.putTariff(api, t),
    onSuccess: (x) => {
      setT(x);
      setSaved(true);
      void qc.invalidateQueries({ queryKey: ['energy-tariffs'] });
    },
  });
  const fe = fieldErrors(save.error);
  const bandErr = (b: Tariff['bands'][number], k: string) => {
    const at = sentIndex(sent, b);
    return at < 0 ? undefined : fe[`bands[${at}].${k}`];
  };
  const band = (i: number, k: 'name' | 'from' | 'to' | 'price', v: string) => {
    setSaved(false);
    setT({ ...t, bands: t.bands.map((b, j) => (j === i ? { ...b, [k]: k === 'name' ? v : Number(v) } : b)) });
  };
  return (
    <form
      className="card"
      aria-label={`${name} tariff`}
      onSubmit={(e) => {
        e.preventDefault();
        setSent(t.bands);
        save.mutate();
      }}
      noValidate
    >
      <h3 className="card__title">{name}</h3>
      <FormError error={save.error} />
      {saved ? <Notice kind="info">Saved.</Notice> : null}
      <div className="row">
        <Field label={inCurrency(`${name}: price per unit`, currency)} type="number" step="any" value={t.price} onChange={(e) => setT({ ...t, price: Number(e.target.value) })} error={fe.price} />
      </div>
      {t.bands.map((b, i) => (
        <div className="row" key={rowKey(b)}>
          <Field label={`Band ${i + 1} name`} value={b.name} onChange={(e) => band(i, 'name', e.target.value)} error={bandErr(b, 'name')} />
          <Field label={`Band ${i + 1} from hour`} type="number" value={b.from} onChange={(e) => band(i, 'from', e.target.value)} error={bandErr(b, 'from')} />
          <Field label={`Band ${i + 1} to hour`} type="number" value={b.to} onChange={(e) => band(i, 'to', e.target.value)} error={bandErr(b, 'to')} />
          <Field label={inCurrency(`Band ${i + 1} price`, currency)} type="number" step="any" value={b.price} onChange={(e) => band(i, 'price', e.target.value)} error={bandErr(b, 'price')} />
          <button type="button" className="btn btn--ghost" onClick={() => setT({ ...t, bands: t.bands.filter((_, j) => j !== i) })}>
            Remove band {i + 1}
          </button>
        </div>
      ))}
      {fe.bands ? <div className="field__error">{fe.bands}</div> : null}
      <FormActions label={`Save ${name.toLowerCase()} tariff`} pending={save.isPending}>
        <button type="button" className="btn" onClick={() => setT({ ...t, bands: [...t.bands, { name: '', from: 0, to: 24, price: t.price }] })}>
          Add a time band
        </button>
      </FormActions>
    </form>
  );
}

function AlertSettings() {
  const { api } = useShell();
  const s = useQuery({ queryKey: ['energy-settings'], queryFn: () => energyApi.settings(api) });
  const [emails, setEmails] = useState<string | null>(null);
  const [rules, setRules] = useState<boolean | null>(null);
  const qc = useQueryClient();
  // The settings as saved, so the currency's form sends these alerts with it.
  const save = useMutation({ mutationFn: (x: { alertEmails: string[]; systemRules: boolean }) => energyApi.putSettings(api, x), onSuccess: (x) => qc.setQueryData(['energy-settings'], x) });
  const fe = fieldErrors(save.error);
  if (!s.data) return s.error ? <ErrorNotice error={s.error} /> : <Spinner label="Loading…" />;
  const text = emails ?? s.data.alertEmails.join('\n');
  const sys = rules ?? s.data.systemRules;
  return (
    <form
      className="card"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate({ alertEmails: text.split(/[\n,;]/).map((x) => x.trim()).filter(Boolean), systemRules: sys });
      }}
      noValidate
    >
      {save.isSuccess ? <Notice kind="info">Saved.</Notice> : null}
      <FormError error={save.error} />
      <TextAreaField label="Mail these addresses when a meter passes its daily target (one a line)" value={text} onChange={(e) => setEmails(e.target.value)} error={fe.alertEmails} />
      <CheckField label="Also send through the notification rules" checked={sys} onChange={(e) => setRules(e.target.checked)} />
      <FormActions label="Save alerts" pending={save.isPending} />
    </form>
  );
}
