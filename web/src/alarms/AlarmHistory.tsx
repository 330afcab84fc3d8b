// Alarm history: the events of a period (the last 24 hours unless chosen), narrowed by
// kind, priority and text.
import { useQuery } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { alarmsApi, type AlarmEvent } from '../api/alarms';
import { filterEvents, KIND_LABEL, kindsOf, localToISO, type HistoryFilter } from './history';
import { priorityLabel } from './list';
import { formatValue } from '../format';
import { ListTable, type Column } from '../ui/list';
import { DateTimeField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { formatInstant } from './AlarmList';
import { useShell } from '../shell/context';

const LIMIT = 2000;

const COLUMNS: Column<AlarmEvent>[] = [
  { header: 'Time', className: 'mono small', cell: (e) => formatInstant(e.ts) },
  { header: 'Event', cell: (e) => KIND_LABEL[e.kind] ?? e.kind },
  { header: 'Priority', cell: (e) => <span className={`prio prio--${e.priority}`}>{priorityLabel(e.priority)}</span> },
  {
    header: 'Alarm',
    cell: (e) => (
      <>
        <div>{e.name}</div>
        {e.message ? <div className="muted small">{e.message}</div> : null}
      </>
    ),
  },
  { header: 'Source', cell: (e) => e.source },
  { header: 'Value', className: 'num mono', cell: (e) => formatValue(e.value) },
  {
    header: 'By',
    className: 'small',
    cell: (e) => (
      <>
        {e.username ?? ''}
        {e.note ? <div className="muted">{e.note}</div> : null}
      </>
    ),
  },
];

export function AlarmHistory() {
  const { api } = useShell();
  const [form, setForm] = useState<HistoryFilter>({ from: '', to: '', kind: '', priority: '', text: '' });
  const [period, setPeriod] = useState({ from: '', to: '' });
  const q = useQuery({
    queryKey: ['alarm-history', period],
    queryFn: () => alarmsApi.history(api, { from: localToISO(period.from), to: localToISO(period.to), limit: LIMIT }),
  });
  const set = (k: keyof HistoryFilter) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setPeriod({ from: form.from, to: form.to });
  };
  const events = q.data ? filterEvents(q.data.events, form) : [];
  const kinds = q.data ? kindsOf(q.data.events) : [];

  return (
    <div className="page">
      <PageHead title="Alarm history" meta={q.data ? `${events.length} of ${q.data.events.length} events` : undefined} />
      <form className="filters" onSubmit={submit}>
        <DateTimeField label="From" value={form.from} onChange={set('from')} />
        <DateTimeField label="To" value={form.to} onChange={set('to')} />
        <button type="submit" className="btn">
          Show period
        </button>
        <SelectField
          label="Kind"
          value={form.kind}
          onChange={set('kind')}
          options={[['', 'All kinds'], ...kinds.map((k) => [k, KIND_LABEL[k] ?? k] as const)]}
        />
        <SelectField
          label="Priority"
          value={form.priority}
          onChange={set('priority')}
          options={[['', 'All priorities'], ['1', 'Critical'], ['2', 'High'], ['3', 'Medium'], ['4', 'Low']]}
        />
        <Field label="Text" type="search" value={form.text} onChange={set('text')} />
      </form>
      {!form.from && !form.to ? <p className="muted small">Without a period the last 24 hours are shown.</p> : null}
      {q.isPending ? <Spinner label="Loading the history…" /> : null}
      <ErrorNotice error={q.error} prefix="The history could not be read." />
      {q.data?.truncated ? (
        <Notice kind="warning">Only the newest {LIMIT} events of the period are shown. Choose a shorter period to see all.</Notice>
      ) : null}
      {q.data && events.length === 0 ? (
        <div className="empty">
          <h3>No events</h3>
          <p>No alarm event matches in this period.</p>
        </div>
      ) : null}
      {events.length > 0 ? (
        <ListTable rows={events} rowKey={(e) => e.id} columns={COLUMNS} />
      ) : null}
    </div>
  );
}
