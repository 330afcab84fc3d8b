// Maintenance: the overview, plans due by time, running hours or a counter, the work
// orders with their states, assignment, notes and completion, and the monthly report.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { maintenanceApi, type MaintenanceOptions, type MaintenancePlan, type WorkOrder } from '../api/production';
import { useTypeNames } from '../machines/hooks';
import { roleRank, useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, FormError, Notice, PageHead, SelectField, TextAreaField } from '../ui/controls';
import { FormActions, ListTable, ListView, type Column } from '../ui/list';
import { canMove, completionProblem, planProblem, PRIORITIES, sparePartLines, workOrderProblem, type FieldProblem, type PlanForm } from './rules';
import { DownloadButton, num, optNumber, Stat, Stats, Tabs, when } from './ui';

type Tab = 'orders' | 'plans' | 'report';

const STATUS_LABEL: Record<string, string> = { open: 'Open', in_progress: 'In progress', done: 'Done', cancelled: 'Cancelled' };
const PRIORITY_OPTIONS = PRIORITIES.map((p) => [p, p[0].toUpperCase() + p.slice(1)] as const);
// A priority or kind as the forms offer it; one the client does not know as it came.
const priorityLabel = (p: string) => PRIORITY_OPTIONS.find(([v]) => v === p)?.[1] ?? p;
const kindLabel = (k: string) => (k === 'preventive' ? 'Preventive' : k === 'breakdown' ? 'Breakdown' : k);
const DUE_LABEL: Record<string, string> = { ok: 'Not due', soon: 'Due soon', due: 'Due', overdue: 'Overdue', disabled: 'Off' };

export function Maintenance() {
  const { api } = useShell();
  const [tab, setTab] = useState<Tab>('orders');
  const overview = useQuery({ queryKey: ['maint-overview'], queryFn: () => maintenanceApi.overview(api), refetchInterval: 60_000 });
  const o = overview.data;
  return (
    <div className="page">
      <PageHead title="Maintenance" meta="Plans raise work orders by calendar, running hours or a counter">
        <Tabs
          label="Maintenance views"
          value={tab}
          options={[
            ['orders', 'Work orders'],
            ['plans', 'Plans'],
            ['report', 'Report'],
          ]}
          onChange={setTab}
        />
      </PageHead>
      <ErrorNotice error={overview.error} />
      {o ? (
        <Stats>
          <Stat label="Open" value={o.open} />
          <Stat label="In progress" value={o.inProgress} />
          <Stat label="Overdue" value={o.overdue} tone={o.overdue > 0 ? 'poor' : undefined} />
          <Stat label="Due soon (plans)" value={o.dueSoon} />
          <Stat label="Mine" value={o.mine} />
        </Stats>
      ) : null}
      {tab === 'orders' ? <WorkOrders canManage={!!o?.canManage} canWork={!!o?.canWork} /> : tab === 'plans' ? <Plans canManage={!!o?.canManage} /> : <Report />}
    </div>
  );
}

function WorkOrders({ canManage, canWork }: { canManage: boolean; canWork: boolean }) {
  const { api } = useShell();
  const [status, setStatus] = useState('open,in_progress');
  const [mine, setMine] = useState(false);
  const [raising, setRaising] = useState(false);
  const [open, setOpen] = useState<WorkOrder | null>(null);
  const q: Record<string, string> = { status };
  if (mine) q.mine = 'true';
  const list = useQuery({ queryKey: ['work-orders', q], queryFn: () => maintenanceApi.workOrders(api, q) });
  return (
    <>
      <div className="ptoolbar">
        <SelectField
          label="Show"
          value={status}
          options={[
            ['open,in_progress', 'Open and in progress'],
            ['open', 'Open'],
            ['in_progress', 'In progress'],
            ['done', 'Done'],
            ['cancelled', 'Cancelled'],
            ['', 'All'],
          ]}
          onChange={(e) => setStatus(e.target.value)}
        />
        <CheckField label="Assigned to me" checked={mine} onChange={(e) => setMine(e.target.checked)} />
        <DownloadButton api={api} label="Download CSV" fetch={(a) => maintenanceApi.exportWorkOrders(a, q)} />
        {canWork ? (
          <button type="button" className="btn btn--primary" onClick={() => setRaising(true)}>
            Report a breakdown
          </button>
        ) : null}
      </div>
      <ListView
        query={list}
        loading="Loading work orders…"
        label="Work orders"
        emptyText="No work orders."
        rowKey={(o) => o.id}
        rowData={(o) => ({ 'data-work-order': String(o.id) })}
        rowClass={(o) => (o.overdue ? 'row--bad' : undefined)}
        columns={WORK_ORDER_COLUMNS(setOpen)}
      />
      {raising ? <RaiseDialog canManage={canManage} onClose={() => setRaising(false)} /> : null}
      {open ? <WorkOrderDialog order={open} canManage={canManage} onClose={() => setOpen(null)} /> : null}
    </>
  );
}

const WORK_ORDER_COLUMNS = (open: (o: WorkOrder) => void): Column<WorkOrder>[] => [
  { header: 'No.', cell: (o) => o.id },
  {
    header: 'Title',
    cell: (o) => (
      <button type="button" className="btn btn--ghost btn--small" onClick={() => open(o)}>
        {o.title}
      </button>
    ),
  },
  { header: 'Machine', cell: (o) => o.machineName },
  { header: 'Kind', cell: (o) => kindLabel(o.kind) },
  { header: 'Priority', cell: (o) => priorityLabel(o.priority) },
  {
    header: 'Status',
    cell: (o) => (
      <>
        {STATUS_LABEL[o.status] ?? o.status}
        {o.overdue ? ' · overdue' : ''}
      </>
    ),
  },
  { header: 'Assigned to', cell: (o) => o.assignedToName || '—' },
  { header: 'Due', cell: (o) => when(o.dueAt) },
];

function useOptions() {
  const { api } = useShell();
  return useQuery({ queryKey: ['maint-options'], queryFn: () => maintenanceApi.options(api) });
}

function RaiseDialog({ canManage, onClose }: { canManage: boolean; onClose: () => void }) {
  const { api, me } = useShell();
  const qc = useQueryClient();
  const opts = useOptions();
  const [f, setF] = useState({ machineId: 0, title: '', kind: 'breakdown', priority: '', notes: '', assignedTo: '' });
  const [local, setLocal] = useState<FieldProblem | null>(null);
  const save = useMutation({
    mutationFn: (body: unknown) => maintenanceApi.createWorkOrder(api, body),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['work-orders'] });
      void qc.invalidateQueries({ queryKey: ['maint-overview'] });
      onClose();
    },
  });
  const fe = { ...fieldErrors(save.error), ...(local ? { [local.field]: local.message } : {}) };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const assignedTo = f.assignedTo ? Number(f.assignedTo) : null;
    const p = workOrderProblem({ ...f, assignedTo, operator: roleRank(me.user.role) < 2, self: me.user.id });
    setLocal(p);
    if (p) return;
    save.mutate({ machineId: f.machineId, title: f.title.trim(), kind: f.kind, priority: f.priority, notes: f.notes.trim(), ...(assignedTo ? { assignedTo } : {}) });
  };
  return (
    <Dialog title={canManage ? 'New work order' : 'Report a breakdown'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        <FormError error={save.error} />
        <div className="row">
          <MachineField options={opts.data} value={f.machineId} onChange={(machineId) => setF({ ...f, machineId })} error={fe.machineId} />
          {canManage ? (
            <SelectField
              label="Kind"
              value={f.kind}
              options={[
                ['breakdown', 'Breakdown'],
                ['preventive', 'Preventive'],
              ]}
              onChange={(e) => setF({ ...f, kind: e.target.value })}
              error={fe.kind}
            />
          ) : null}
          <SelectField label="Priority" value={f.priority} options={[['', 'Usual for the kind'], ...PRIORITY_OPTIONS]} onChange={(e) => setF({ ...f, priority: e.target.value })} error={fe.priority} />
        </div>
        <Field label="What is wrong" value={f.title} maxLength={120} onChange={(e) => setF({ ...f, title: e.target.value })} error={fe.title} />
        <TextAreaField label="Notes" value={f.notes} onChange={(e) => setF({ ...f, notes: e.target.value })} error={fe.notes} />
        <AssigneeField options={opts.data} canManage={canManage} value={f.assignedTo} onChange={(v) => setF({ ...f, assignedTo: v })} error={fe.assignedTo} />
        <FormActions onCancel={onClose} framedCancel label="Raise work order" pending={save.isPending} />
      </form>
    </Dialog>
  );
}

function MachineField({ options, value, onChange, error }: { options?: MaintenanceOptions; value: number; onChange: (id: number) => void; error?: string }) {
  return (
    <SelectField
      label="Machine"
      value={String(value)}
      options={[['0', 'Choose the machine'], ...(options?.machines ?? []).map((m) => [String(m.id), m.name] as const)]}
      onChange={(e) => onChange(Number(e.target.value))}
      error={error}
    />
  );
}

function AssigneeField({ options, canManage, value, onChange, error }: { options?: MaintenanceOptions; canManage: boolean; value: string; onChange: (v: string) => void; error?: string }) {
  const { me } = useShell();
  const people = canManage ? (options?.users ?? []) : (options?.users ?? []).filter((u) => u.id === me.user.id);
  return <SelectField label="Assigned to" value={value} options={[['', 'Nobody yet'], ...people.map((u) => [String(u.id), u.name] as const)]} onChange={(e) => onChange(e.target.value)} error={error} />;
}

function WorkOrderDialog({ order, canManage, onClose }: { order: WorkOrder; canManage: boolean; onClose: () => void }) {
  const { api, me } = useShell();
  const qc = useQueryClient();
  const opts = useOptions();
  const operator = roleRank(me.user.role) < 2;
  const [o, setO] = useState(order);
  const [notes, setNotes] = useState(order.notes);
  const [remarks, setRemarks] = useState(order.remarks);
  const [minutes, setMinutes] = useState(order.minutesSpent === null ? '' : String(order.minutesSpent));
  const [parts, setParts] = useState(order.spareParts.join('\n'));
  const [assignee, setAssignee] = useState(order.assignedTo ? String(order.assignedTo) : '');
  const [local, setLocal] = useState<FieldProblem | null>(null);
  const save = useMutation({
    mutationFn: (body: Record<string, unknown>) => maintenanceApi.updateWorkOrder(api, o.id, body),
    onSuccess: (x) => {
      setO(x);
      void qc.invalidateQueries({ queryKey: ['work-orders'] });
      void qc.invalidateQueries({ queryKey: ['maint-overview'] });
      void qc.invalidateQueries({ queryKey: ['maint-plans'] });
    },
  });
  const fe = { ...fieldErrors(save.error), ...(local ? { [local.field]: local.message } : {}) };
  const send = (status?: string) => {
    const m = optNumber(minutes);
    const p = completionProblem({ remarks, minutesSpent: m, spareParts: parts });
    setLocal(p);
    if (p) return;
    const body: Record<string, unknown> = { notes, remarks, spareParts: sparePartLines(parts) };
    if (m !== null) body.minutesSpent = m;
    if (canManage) {
      if (assignee) body.assignedTo = Number(assignee);
      else if (o.assignedTo) body.unassign = true;
    }
    if (status) body.status = status;
    save.mutate(body);
  };
  const moves = (['in_progress', 'done', 'cancelled', 'open'] as const).filter((s) => canMove(o.status, s, operator));
  const MOVE_LABEL: Record<string, string> = { in_progress: 'Start work', done: 'Complete', cancelled: 'Cancel the order', open: 'Reopen' };
  const closed = o.status === 'done' || o.status === 'cancelled';
  return (
    <Dialog title={`Work order ${o.id}: ${o.title}`} onClose={onClose} wide>
      <dl className="pkv">
        <dt>Machine</dt>
        <dd>{o.machineName}</dd>
        <dt>Status</dt>
        <dd data-status={o.status}>
          {STATUS_LABEL[o.status] ?? o.status}
          {o.overdue ? ' (overdue)' : ''}
        </dd>
        <dt>Kind and priority</dt>
        <dd>
          {kindLabel(o.kind)} · {priorityLabel(o.priority)}
        </dd>
        {o.reason ? (
          <>
            <dt>Raised because</dt>
            <dd>{o.reason}</dd>
          </>
        ) : null}
        <dt>Raised</dt>
        <dd>
          {when(o.createdAt)} by {o.createdBy || 'the plan'}
        </dd>
        <dt>Started</dt>
        <dd>{when(o.startedAt)}</dd>
        <dt>Completed</dt>
        <dd data-completed={o.completedAt ?? ''}>
          {when(o.completedAt)}
          {o.completedBy ? ` by ${o.completedBy}` : ''}
        </dd>
        {o.instructions ? (
          <>
            <dt>Instructions</dt>
            <dd style={{ whiteSpace: 'pre-wrap' }}>{o.instructions}</dd>
          </>
        ) : null}
      </dl>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
        noValidate
      >
        <FormError error={save.error} />
        {save.isSuccess ? <Notice kind="info">Saved.</Notice> : null}
        <TextAreaField label="Notes" value={notes} onChange={(e) => setNotes(e.target.value)} error={fe.notes} disabled={closed} />
        <TextAreaField label="Remarks on completion" value={remarks} onChange={(e) => setRemarks(e.target.value)} error={fe.remarks} disabled={closed} />
        <div className="row">
          <Field label="Time spent (minutes)" inputMode="numeric" value={minutes} onChange={(e) => setMinutes(e.target.value)} error={fe.minutesSpent} disabled={closed} />
          {canManage ? <AssigneeField options={opts.data} canManage value={assignee} onChange={setAssignee} error={fe.assignedTo} /> : null}
        </div>
        <TextAreaField label="Spare parts used (one a line)" value={parts} onChange={(e) => setParts(e.target.value)} error={fe.spareParts} disabled={closed} />
        {fe.status ? <Notice kind="error">{fe.status}</Notice> : null}
        <div className="form__actions">
          {moves.map((s) => (
            <button key={s} type="button" className={s === 'done' ? 'btn btn--primary' : s === 'cancelled' ? 'btn btn--danger' : 'btn'} disabled={save.isPending} onClick={() => send(s)}>
              {MOVE_LABEL[s]}
            </button>
          ))}
          {!closed ? (
            <button type="submit" className="btn" disabled={save.isPending}>
              Save notes
            </button>
          ) : null}
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Close
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function Plans({ canManage }: { canManage: boolean }) {
  const { api } = useShell();
  const plans = useQuery({ queryKey: ['maint-plans'], queryFn: () => maintenanceApi.plans(api), refetchInterval: 60_000 });
  const [editing, setEditing] = useState<MaintenancePlan | 'new' | null>(null);
  return (
    <>
      <div className="toolbar">
        <span className="muted">The maintenance service looks at every plan each 5 minutes and raises a work order when one is due.</span>
        {canManage ? (
          <button type="button" className="btn btn--primary" onClick={() => setEditing('new')}>
            New plan
          </button>
        ) : null}
      </div>
      <ErrorNotice error={plans.error} />
      {plans.data ? (
        <ListTable
          label="Maintenance plans"
          rows={plans.data}
          emptyText="No plans yet."
          rowKey={(p) => p.id}
          rowData={(p) => ({ 'data-plan': p.task })}
          columns={[
            {
              header: 'Task',
              cell: (p) => (
                <>
                  {canManage ? (
                    <button type="button" className="btn btn--ghost btn--small" onClick={() => setEditing(p)}>
                      {p.task}
                    </button>
                  ) : (
                    p.task
                  )}
                  {p.usageError ? <div className="field__error">{p.usageError}</div> : null}
                </>
              ),
            },
            { header: 'Machine', cell: (p) => p.machineName },
            { header: 'Due by', cell: triggerText },
            {
              header: 'State',
              cell: (p) => (
                <>
                  {p.enabled ? DUE_LABEL[p.due.state] ?? p.due.state : 'Off'}
                  {p.due.reason ? <div className="muted small">{p.due.reason}</div> : null}
                </>
              ),
            },
            {
              header: 'Next',
              cell: (p) => (
                <>
                  {p.due.nextDueAt ? when(p.due.nextDueAt) : null}
                  {p.due.countLeft !== null && p.due.countLeft !== undefined ? ` ${num(p.due.countLeft, 0)} counts left` : null}
                  {p.due.hoursLeft !== null && p.due.hoursLeft !== undefined ? ` ${num(p.due.hoursLeft, 1)} h left` : null}
                </>
              ),
            },
            { header: 'Open order', cell: (p) => (p.openWorkOrderId ? `No. ${p.openWorkOrderId}` : '—') },
          ]}
        />
      ) : null}
      {editing ? <PlanDialog plan={editing === 'new' ? null : editing} onClose={() => setEditing(null)} /> : null}
    </>
  );
}

function triggerText(p: MaintenancePlan): string {
  const parts: string[] = [];
  if (p.intervalCount) parts.push(`every ${p.intervalCount} ${p.intervalUnit}${p.intervalCount > 1 ? 's' : ''}`);
  if (p.runHours) parts.push(`${num(p.runHours, 0)} running hours (${p.runTagName}, ${num(p.hoursUsed, 1)} used)`);
  if (p.countLimit) parts.push(`${num(p.countLimit, 0)} counts of ${p.countTagName} (${num(p.countUsed, 0)} counted)`);
  return parts.join(' or ') || '—';
}

function PlanDialog({ plan, onClose }: { plan: MaintenancePlan | null; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const typeName = useTypeNames();
  const opts = useOptions();
  const [f, setF] = useState({
    machineId: plan?.machineId ?? 0,
    task: plan?.task ?? '',
    instructions: plan?.instructions ?? '',
    priority: plan?.priority ?? 'medium',
    enabled: plan?.enabled ?? true,
    intervalCount: plan?.intervalCount ? String(plan.intervalCount) : '',
    intervalUnit: plan?.intervalUnit ?? '',
    runHours: plan?.runHours ? String(plan.runHours) : '',
    runTagId: plan?.runTagId ?? 0,
    countLimit: plan?.countLimit ? String(plan.countLimit) : '',
    countTagId: plan?.countTagId ?? 0,
    leadDays: String(plan?.leadDays ?? 0),
    leadHours: String(plan?.leadHours ?? 0),
    leadCount: String(plan?.leadCount ?? 0),
    assignTo: plan?.assignTo ? String(plan.assignTo) : '',
  });
  const [local, setLocal] = useState<FieldProblem | null>(null);
  const done = () => {
    void qc.invalidateQueries({ queryKey: ['maint-plans'] });
    void qc.invalidateQueries({ queryKey: ['maint-overview'] });
    onClose();
  };
  const save = useMutation({ mutationFn: (body: unknown) => maintenanceApi.savePlan(api, plan?.id ?? 0, body), onSuccess: done });
  const remove = useMutation({ mutationFn: () => maintenanceApi.deletePlan(api, plan!.id), onSuccess: done });
  const fe = { ...fieldErrors(save.error), ...(local ? { [local.field]: local.message } : {}) };
  const planMachine = opts.data?.machines.find((m) => m.id === f.machineId);
  const tags = planMachine?.tags ?? [];
  const tagOptions = [['0', 'Choose a tag'], ...tags.map((t) => [String(t.id), `${t.name} (${typeName(planMachine?.name ?? '', t.dataType)})`] as const)] as const;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const form: PlanForm = {
      machineId: f.machineId,
      task: f.task,
      instructions: f.instructions,
      priority: f.priority,
      intervalCount: optNumber(f.intervalCount),
      intervalUnit: f.intervalUnit,
      runHours: optNumber(f.runHours),
      runTagId: f.runTagId || null,
      countLimit: optNumber(f.countLimit),
      countTagId: f.countTagId || null,
      leadDays: Number(f.leadDays) || 0,
      leadHours: Number(f.leadHours) || 0,
      leadCount: Number(f.leadCount) || 0,
    };
    const p = planProblem(form);
    setLocal(p);
    if (p) return;
    save.mutate({
      ...form,
      task: form.task.trim(),
      instructions: form.instructions.trim(),
      enabled: f.enabled,
      intervalCount: form.intervalCount ?? 0,
      runHours: form.runHours ?? 0,
      countLimit: form.countLimit ?? 0,
      runTagId: form.runTagId ?? 0,
      countTagId: form.countTagId ?? 0,
      ...(f.assignTo ? { assignTo: Number(f.assignTo) } : {}),
    });
  };
  return (
    <Dialog title={plan ? `Plan: ${plan.task}` : 'New maintenance plan'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        <FormError error={save.error} />
        <div className="row">
          <MachineField options={opts.data} value={f.machineId} onChange={(machineId) => setF({ ...f, machineId, runTagId: 0, countTagId: 0 })} error={fe.machineId} />
          <SelectField label="Priority" value={f.priority} options={PRIORITY_OPTIONS} onChange={(e) => setF({ ...f, priority: e.target.value })} error={fe.priority} />
        </div>
        <Field label="Task" value={f.task} onChange={(e) => setF({ ...f, task: e.target.value })} error={fe.task} />
        <TextAreaField label="Instructions" value={f.instructions} onChange={(e) => setF({ ...f, instructions: e.target.value })} error={fe.instructions} />
        <fieldset className="fieldset">
          <legend>Due after (any one that comes first)</legend>
          <div className="row">
            <Field label="Every (calendar)" inputMode="numeric" value={f.intervalCount} onChange={(e) => setF({ ...f, intervalCount: e.target.value })} error={fe.intervalCount} />
            <SelectField
              label="Calendar unit"
              value={f.intervalUnit}
              options={[
                ['', 'No calendar interval'],
                ['day', 'Days'],
                ['week', 'Weeks'],
                ['month', 'Months'],
              ]}
              onChange={(e) => setF({ ...f, intervalUnit: e.target.value })}
              error={fe.intervalUnit}
            />
            <Field label="Warn days ahead" inputMode="numeric" value={f.leadDays} onChange={(e) => setF({ ...f, leadDays: e.target.value })} error={fe.leadDays} />
          </div>
          <div className="row">
            <Field label="Running hours" inputMode="decimal" value={f.runHours} onChange={(e) => setF({ ...f, runHours: e.target.value })} error={fe.runHours} />
            <SelectField label="Running tag" value={String(f.runTagId)} options={tagOptions} onChange={(e) => setF({ ...f, runTagId: Number(e.target.value) })} error={fe.runTagId} />
            <Field label="Warn hours ahead" inputMode="decimal" value={f.leadHours} onChange={(e) => setF({ ...f, leadHours: e.target.value })} error={fe.leadHours} />
          </div>
          <div className="row">
            <Field label="Count" inputMode="decimal" value={f.countLimit} onChange={(e) => setF({ ...f, countLimit: e.target.value })} error={fe.countLimit} />
            <SelectField label="Counter tag" value={String(f.countTagId)} options={tagOptions} onChange={(e) => setF({ ...f, countTagId: Number(e.target.value) })} error={fe.countTagId} />
            <Field label="Warn counts ahead" inputMode="decimal" value={f.leadCount} onChange={(e) => setF({ ...f, leadCount: e.target.value })} error={fe.leadCount} />
          </div>
        </fieldset>
        <div className="row">
          <SelectField label="Assign its work orders to" value={f.assignTo} options={[['', 'Nobody'], ...(opts.data?.users ?? []).map((u) => [String(u.id), u.name] as const)]} onChange={(e) => setF({ ...f, assignTo: e.target.value })} error={fe.assignTo} />
          <CheckField label="Plan is on" checked={f.enabled} onChange={(e) => setF({ ...f, enabled: e.target.checked })} />
        </div>
        {remove.error ? <ErrorNotice error={remove.error} /> : null}
        <FormActions onCancel={onClose} framedCancel label="Save plan" pending={save.isPending}>
          {plan ? (
            <button type="button" className="btn btn--danger" onClick={() => remove.mutate()} disabled={remove.isPending}>
              Delete plan
            </button>
          ) : null}
        </FormActions>
      </form>
    </Dialog>
  );
}

function Report() {
  const { api } = useShell();
  const [bucket, setBucket] = useState('month');
  const rep = useQuery({ queryKey: ['maint-report', bucket], queryFn: () => maintenanceApi.report(api, { bucket }) });
  return (
    <>
      <div className="ptoolbar">
        <SelectField
          label="By"
          value={bucket}
          options={[
            ['month', 'Month'],
            ['week', 'Week'],
          ]}
          onChange={(e) => setBucket(e.target.value)}
        />
        <DownloadButton api={api} label="Download all work orders (CSV)" fetch={(a) => maintenanceApi.exportWorkOrders(a, {})} />
      </div>
      <ErrorNotice error={rep.error} />
      {rep.data ? (
        <ListTable
          label="Maintenance report"
          rows={rep.data}
          rowKey={(r) => r.start}
          columns={[
            { header: 'Period', cell: (r) => r.label },
            { header: 'Raised', num: true, cell: (r) => r.raised },
            { header: 'Done', num: true, cell: (r) => r.done },
            { header: 'Done late', num: true, cell: (r) => r.doneLate },
            { header: 'Overdue', num: true, cell: (r) => r.overdue },
            { header: 'Cancelled', num: true, cell: (r) => r.cancelled },
            { header: 'Minutes', num: true, cell: (r) => num(r.minutes, 0) },
          ]}
        />
      ) : null}
    </>
  );
}
