// The live alarm list: views of active, unacknowledged and shelved alarms, acknowledging
// one, the chosen or all shown, and shelving (supervisors and administrators).
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { useSearchParams } from 'react-router';
import { alarmsApi, type Alarm } from '../api/alarms';
import { ApiError, fieldErrors } from '../api/client';
import { useAlarmList } from './hooks';
import { ackKeys, parseView, priorityLabel, pruneChosen, VIEW_LABEL, viewCounts, visibleAlarms, waitingElsewhere, type AlarmView } from './list';
import { formatIso, formatValue } from '../format';
import { Dialog } from '../ui/dialog';
import { ListTable, type Column } from '../ui/list';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { roleRank, useShell } from '../shell/context';

export function formatInstant(iso: string | null | undefined): string {
  return formatIso(iso);
}

function stateText(a: Alarm): string {
  if (a.shelved) return 'Shelved';
  if (a.active && !a.acked) return 'Active, not acknowledged';
  if (a.active) return 'Active, acknowledged';
  return 'Cleared, not acknowledged';
}

const EMPTY_TITLE: Record<AlarmView, string> = {
  active: 'No active alarms',
  unacked: 'Nothing waits for acknowledgement',
  shelved: 'No alarm is shelved',
  all: 'No alarms',
};

// An empty view says what waits in the others and leads there; "normal" only when nothing waits.
function EmptyView({ all, view, filtered, onView }: { all: readonly Alarm[]; view: AlarmView; filtered: boolean; onView: (v: AlarmView) => void }) {
  if (filtered) {
    return (
      <div className="empty">
        <h3>No alarm matches the filter</h3>
        <p>Other alarms of this view are hidden by the filter.</p>
      </div>
    );
  }
  const elsewhere = waitingElsewhere(all, view);
  return (
    <div className="empty">
      <h3>{EMPTY_TITLE[view]}</h3>
      {elsewhere.length === 0 ? (
        <p>Everything is normal.</p>
      ) : (
        <>
          {elsewhere.map((e) => (
            <p key={e.view}>{e.text}</p>
          ))}
          <div className="empty__actions">
            {elsewhere.map((e, i) => (
              <button key={e.view} type="button" className={i === 0 ? 'btn btn--primary' : 'btn'} onClick={() => onView(e.view)}>
                Show {VIEW_LABEL[e.view].toLowerCase()}
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

export function AlarmList() {
  const { api, me } = useShell();
  const qc = useQueryClient();
  const list = useAlarmList();
  // The view is part of the address, so the header's count can open the one its alarms are in.
  const [params, setParams] = useSearchParams();
  const view = parseView(params.get('view'));
  const setView = (v: AlarmView) =>
    setParams(
      (p) => {
        const n = new URLSearchParams(p);
        if (v === 'active') n.delete('view');
        else n.set('view', v);
        return n;
      },
      { replace: true },
    );
  const [text, setText] = useState('');
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [shelving, setShelving] = useState<Alarm | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const canShelve = roleRank(me.user.role) >= 2;

  const ack = useMutation({
    mutationFn: (keys: string[]) => alarmsApi.ack(api, keys),
    onSuccess: (r) => {
      setChosen(new Set());
      setNotice(r.skipped > 0 ? `${r.acked} acknowledged; ${r.skipped} need operate access you do not have.` : null);
      void qc.invalidateQueries({ queryKey: ['alarms'] });
    },
  });

  if (list.isPending) {
    return (
      <div className="page">
        <Spinner label="Loading alarms…" />
      </div>
    );
  }
  if (list.isError && !list.data) {
    return (
      <div className="page">
        <PageHead title="Alarms" />
        <ErrorNotice error={list.error} prefix="Alarms are not available." />
      </div>
    );
  }
  const all = list.data ?? [];
  const shown = visibleAlarms(all, view, text);
  const chosenShown = pruneChosen(chosen, shown);
  const counts = viewCounts(all);
  const keysChosen = ackKeys(shown, chosenShown);
  const keysAll = ackKeys(shown, null);
  const allChosen = shown.length > 0 && shown.every((a) => chosenShown.has(a.key));

  const toggle = (key: string) =>
    setChosen((c) => {
      const n = pruneChosen(c, shown);
      if (n.has(key)) n.delete(key);
      else n.add(key);
      return n;
    });

  return (
    <div className="page">
      <PageHead title="Alarms" meta={`${counts.unacked} not acknowledged · ${counts.active} active`}>
        <button
          type="button"
          className="btn"
          disabled={keysChosen.length === 0 || ack.isPending}
          onClick={() => ack.mutate(keysChosen)}
        >
          Acknowledge chosen ({keysChosen.length})
        </button>
        <button type="button" className="btn btn--primary" disabled={keysAll.length === 0 || ack.isPending} onClick={() => ack.mutate(keysAll)}>
          Acknowledge all shown ({keysAll.length})
        </button>
      </PageHead>
      {list.isError ? <Notice kind="warning">Refreshing the alarms failed: {list.error.message}</Notice> : null}
      <ErrorNotice error={ack.error} prefix="Acknowledging failed." />
      {notice ? <Notice kind="info">{notice}</Notice> : null}
      <div className="toolbar">
        <div className="tabs" role="tablist" aria-label="Alarm views">
          {(Object.keys(VIEW_LABEL) as AlarmView[]).map((v) => (
            <button
              key={v}
              type="button"
              role="tab"
              aria-selected={view === v}
              className={view === v ? 'tab tab--on' : 'tab'}
              onClick={() => setView(v)}
            >
              {VIEW_LABEL[v]} <span className="tab__count">{counts[v]}</span>
            </button>
          ))}
        </div>
        <input className="search" type="search" placeholder="Filter by name, source or message" aria-label="Filter alarms" value={text} onChange={(e) => setText(e.target.value)} />
      </div>
      {shown.length === 0 ? (
        <EmptyView all={all} view={view} filtered={text.trim() !== '' && visibleAlarms(all, view).length > 0} onView={setView} />
      ) : (
        <ListTable
          className="alarms"
          rows={shown}
          rowKey={(a) => a.key}
          rowData={(a) => ({ 'data-alarm-key': a.key })}
          rowClass={(a) => `alarm-row prio-row--${a.priority}${a.acked ? ' alarm-row--acked' : ''}${a.active ? '' : ' alarm-row--cleared'}`}
          columns={[
            {
              header: (
                <input
                  type="checkbox"
                  aria-label="Choose all shown"
                  checked={allChosen}
                  onChange={() => setChosen(allChosen ? new Set() : new Set(shown.map((a) => a.key)))}
                />
              ),
              headClass: 'col-check',
              className: 'col-check',
              cell: (a) => <input type="checkbox" aria-label={`Choose ${a.name}`} checked={chosenShown.has(a.key)} onChange={() => toggle(a.key)} />,
            },
            ...COLUMNS,
          ]}
          actions={(a) => (
            <>
              {a.canAck && !a.acked ? (
                <button type="button" className="btn btn--small" disabled={ack.isPending} onClick={() => ack.mutate([a.key])}>
                  Acknowledge
                </button>
              ) : null}
              {canShelve ? (
                <button type="button" className="btn btn--small btn--ghost" onClick={() => setShelving(a)}>
                  {a.shelved ? 'Unshelve' : 'Shelve'}
                </button>
              ) : null}
            </>
          )}
        />
      )}
      {shelving ? <ShelveDialog alarm={shelving} onClose={() => setShelving(null)} /> : null}
    </div>
  );
}

const COLUMNS: Column<Alarm>[] = [
  { header: 'Priority', cell: (a) => <span className={`prio prio--${a.priority}`}>{priorityLabel(a.priority)}</span> },
  {
    header: 'Alarm',
    cell: (a) => (
      <>
        <div className="alarm__name">{a.name}</div>
        {a.message ? <div className="alarm__message">{a.message}</div> : null}
      </>
    ),
  },
  { header: 'Source', cell: (a) => a.source },
  { header: 'Value', className: 'num mono', cell: (a) => formatValue(a.value) },
  { header: 'Since', className: 'mono small', cell: (a) => formatInstant(a.activeAt) },
  {
    header: 'State',
    className: 'small',
    cell: (a) => (
      <>
        {stateText(a)}
        {a.ackedBy ? <div className="muted">by {a.ackedBy}</div> : null}
        {a.shelved && a.shelvedUntil ? <div className="muted">until {formatInstant(a.shelvedUntil)}</div> : null}
      </>
    ),
  },
];

const DURATIONS = [
  ['15', '15 minutes'],
  ['60', '1 hour'],
  ['240', '4 hours'],
  ['480', '8 hours'],
  ['1440', '24 hours'],
] as const;

function ShelveDialog({ alarm, onClose }: { alarm: Alarm; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const unshelve = alarm.shelved;
  const [minutes, setMinutes] = useState('60');
  const [note, setNote] = useState('');
  const save = useMutation({
    mutationFn: () => alarmsApi.shelve(api, alarm.key, unshelve ? 0 : Number(minutes), note),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['alarms'] });
      onClose();
    },
  });
  const fe = fieldErrors(save.error);
  const general = save.error && Object.keys(fe).length === 0 ? save.error : null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  return (
    <Dialog title={unshelve ? `Unshelve ${alarm.name}` : `Shelve ${alarm.name}`} onClose={onClose}>
      <form onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{(general as ApiError).message}</Notice> : null}
        {unshelve ? (
          <p>The alarm sounds and shows again as soon as it is taken off the shelf.</p>
        ) : (
          <>
            <SelectField label="Shelve for" value={minutes} onChange={(e) => setMinutes(e.target.value)} options={DURATIONS} error={fe.minutes} />
            <TextAreaField label="Why is it shelved?" value={note} maxLength={500} rows={3} onChange={(e) => setNote(e.target.value)} error={fe.note} />
          </>
        )}
        {unshelve ? <Field label="Note (optional)" value={note} onChange={(e) => setNote(e.target.value)} error={fe.note} /> : null}
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending}>
            {unshelve ? 'Unshelve' : 'Shelve'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
