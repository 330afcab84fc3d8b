// The dashboard designer: tabs of widgets on the 12-column grid, each widget's settings
// from its kind's rule (and the rest as JSON), saved against the version it started
// from, with the kept versions to look at and restore.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useId, useState } from 'react';
import { Link, useParams } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { cssColour } from './staticView';
import { dashboardsApi, reportsApi, type Dashboard, type Definition, type Widget } from './api';
import { definitionErrors, filterErrors, filtersOf, FNS, FRAME_PROPS, KIND_OPTIONS, newWidget, placeErrors, widgetErrors, WIDGET_KINDS, type PropRule } from './rules';
import { FilterEditor } from './DesignFilters';
import { ShareEditor } from './DesignShare';
import { StaticEditor } from './StaticEditor';
import { WidgetGrid } from './Dashboards';
import './reports.css';

export function DashboardDesignerPage() {
  const { id } = useParams();
  const { api } = useShell();
  const dash = useQuery({ queryKey: ['dashboard', Number(id)], queryFn: () => dashboardsApi.get(api, Number(id)) });
  if (dash.isPending) return <Spinner label="Reading the dashboard…" />;
  if (!dash.data) return <ErrorNotice error={dash.error} prefix="The dashboard could not be opened." />;
  return <Designer key={`${dash.data.id}-${dash.data.version}`} start={dash.data} />;
}

function Designer({ start }: { start: Dashboard }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [name, setName] = useState(start.name);
  const [def, setDef] = useState<Definition>(start.definition);
  const [version, setVersion] = useState(start.version);
  const [tab, setTab] = useState(0);
  const [sel, setSel] = useState<string | null>(null);
  const [addKind, setAddKind] = useState('rows');
  const [local, setLocal] = useState<Record<string, string>>({});
  // The definition last checked and sent: refusals name its tabs, widgets and filters by place.
  const [sent, setSent] = useState<Definition>(start.definition);
  const [dirty, setDirty] = useState(false);
  const [restored, setRestored] = useState<number | null>(null);
  const save = useMutation({
    mutationFn: () => dashboardsApi.save(api, start.id, { folderId: start.folderId, name, version, definition: def }),
    onSuccess: (d) => {
      setVersion(d.version);
      setDirty(false);
      setRestored(null);
      qc.setQueryData(['dashboard', d.id], d);
      void qc.invalidateQueries({ queryKey: ['dashboards'] });
      void qc.invalidateQueries({ queryKey: ['dashboard-versions', d.id] });
    },
  });
  const versions = useQuery({ queryKey: ['dashboard-versions', start.id], queryFn: () => dashboardsApi.versions(api, start.id) });
  const restore = useMutation({
    mutationFn: (v: number) => dashboardsApi.version(api, start.id, v),
    onSuccess: (d, v) => {
      setDef(d);
      setTab(0);
      setSel(null);
      setDirty(true);
      setRestored(v);
    },
  });
  const errors = placeErrors({ ...local, ...fieldErrors(save.error) }, sent, def);
  const tabs = def.tabs;
  const t = Math.min(tab, tabs.length - 1);
  const widgets = tabs[t]?.widgets ?? [];
  const selIndex = widgets.findIndex((w) => w.id === sel);
  const selected = selIndex >= 0 ? widgets[selIndex] : null;
  const change = (next: Definition) => {
    setDef(next);
    setDirty(true);
  };
  const setWidget = (i: number, patch: Partial<Widget>) => change({ ...def, tabs: tabs.map((x, k) => (k === t ? { ...x, widgets: x.widgets.map((w, j) => (j === i ? { ...w, ...patch } : w)) } : x)) });
  const taken = new Set(tabs.flatMap((x) => x.widgets.map((w) => w.id)));
  const add = () => {
    const w = newWidget(addKind, widgets, taken);
    change({ ...def, tabs: tabs.map((x, k) => (k === t ? { ...x, widgets: [...x.widgets, w] } : x)) });
    setSel(w.id);
  };
  const remove = (i: number) => {
    change({ ...def, tabs: tabs.map((x, k) => (k === t ? { ...x, widgets: x.widgets.filter((_, j) => j !== i) } : x)) });
    setSel(null);
  };
  const submit = () => {
    const e = { ...definitionErrors(def), ...filterErrors(filtersOf(def)) };
    setLocal(e);
    setSent(def);
    if (Object.keys(e).length === 0) save.mutate();
  };
  const conflict = save.error instanceof ApiError && save.error.status === 409;
  const flagged = (i: number) => Object.keys(widgetErrors(errors, t, i)).length > 0;
  // A cell's finding names the cell, so the widget's tile says where to look.
  const firstProblem = (i: number) => {
    const [k, v] = Object.entries(widgetErrors(errors, t, i))[0] ?? [];
    if (!k) return '';
    const cell = /^props\.cells\.([A-Z]+\d+)$/.exec(k);
    return cell ? `${cell[1]}: ${v}` : v;
  };
  const general = save.error && !Object.keys(fieldErrors(save.error)).length ? (save.error as Error).message : null;
  const ownField = Object.entries(errors).filter(([k]) => !/tabs\[\d+\]\.widgets\[\d+\]/.test(k) && !/^(definition\.)?(filters(\[|$)|share\.)/.test(k));
  return (
    <div className="page">
      <PageHead title={`Design: ${name}`} meta={<Link to={`/reports/dashboards/${start.id}`}>Open the dashboard</Link>}>
        <span className="muted small">{dirty ? 'Not saved' : `Version ${version}`}</span>
        <button type="button" className="btn btn--primary" disabled={save.isPending} onClick={submit}>
          {save.isPending ? 'Saving…' : 'Save'}
        </button>
      </PageHead>
      {general ? (
        <Notice kind="error">
          {general}
          {conflict ? (
            <>
              {' '}
              <button type="button" className="btn btn--small" onClick={() => void qc.invalidateQueries({ queryKey: ['dashboard', start.id] })}>
                Open it again
              </button>
            </>
          ) : null}
        </Notice>
      ) : null}
      {restored !== null ? <Notice kind="info">Version {restored} is loaded: save to make it the dashboard again.</Notice> : null}
      {ownField.map(([k, v]) => (
        <Notice key={k} kind="error">
          {k.replace(/^definition\./, '')}: {v}
        </Notice>
      ))}
      <div className="designer">
        <div className="designer__canvas">
          <div className="row">
            <Field label="Dashboard name" value={name} onChange={(e) => (setName(e.target.value), setDirty(true))} error={errors.name} />
            <Field
              label="Tab name"
              value={tabs[t]?.name ?? ''}
              onChange={(e) => change({ ...def, tabs: tabs.map((x, k) => (k === t ? { ...x, name: e.target.value } : x)) })}
              error={errors[`tabs[${t}].name`] ?? errors[`definition.tabs[${t}].name`]}
            />
          </div>
          <div className="tabs" role="tablist">
            {tabs.map((x, i) => (
              <button key={x.id} type="button" role="tab" aria-selected={i === t} className={i === t ? 'tab tab--on' : 'tab'} onClick={() => (setTab(i), setSel(null))}>
                {x.name || `Tab ${i + 1}`}
              </button>
            ))}
            <button
              type="button"
              className="btn btn--small btn--ghost"
              disabled={tabs.length >= 20}
              onClick={() => {
                let n = tabs.length + 1;
                while (tabs.some((x) => x.id === `t${n}`)) n++;
                change({ ...def, tabs: [...tabs, { id: `t${n}`, name: `Tab ${tabs.length + 1}`, widgets: [] }] });
                setTab(tabs.length);
              }}
            >
              Add a tab
            </button>
          </div>
          <div className="row designer__add">
            <SelectField label="New widget" value={addKind} options={KIND_OPTIONS} onChange={(e) => setAddKind(e.target.value)} />
            <button type="button" className="btn" disabled={widgets.length >= 60} onClick={add}>
              Add widget
            </button>
          </div>
          <WidgetGrid
            widgets={widgets}
            selected={sel ?? undefined}
            onSelect={setSel}
            render={(w) => (
              <div className={flagged(widgets.indexOf(w)) ? 'dgrid__design dgrid__design--bad' : 'dgrid__design'}>
                <span>{WIDGET_KINDS[w.kind]?.label ?? w.kind}</span>
                <small className="muted">
                  {w.w}×{w.h} at column {w.x + 1}, row {w.y + 1}
                </small>
                {firstProblem(widgets.indexOf(w)) ? <small className="field__error">{firstProblem(widgets.indexOf(w))}</small> : null}
              </div>
            )}
          />
        </div>
        <aside className="designer__side" aria-label="Widget settings">
          {selected ? (
            <WidgetSettings key={selected.id} w={selected} errors={widgetErrors(errors, t, selIndex)} onChange={(p) => setWidget(selIndex, p)} onRemove={() => remove(selIndex)} />
          ) : (
            <p className="muted">Choose a widget to set it up.</p>
          )}
          <ShareEditor
            share={def.share}
            error={errors['definition.share.roles'] ?? errors['definition.share.users'] ?? errors['share.roles'] ?? errors['share.users']}
            onChange={(share) => {
              const { share: _old, ...rest } = def;
              change(share ? { ...rest, share } : rest);
            }}
          />
          <FilterEditor filters={filtersOf(def)} errors={errors} onChange={(f) => change({ ...def, filters: f })} />
          <h4>Versions</h4>
          <ErrorNotice error={versions.error} />
          <ErrorNotice error={restore.error} />
          <ul className="versions">
            {(versions.data ?? []).map((v) => (
              <li key={v.version}>
                <span>
                  Version {v.version} <span className="muted small">{formatInstant(v.savedAt)} by {v.savedBy}</span>
                </span>
                <button type="button" className="btn btn--small btn--ghost" disabled={restore.isPending} onClick={() => restore.mutate(v.version)}>
                  Restore
                </button>
              </li>
            ))}
          </ul>
        </aside>
      </div>
    </div>
  );
}

function WidgetSettings({ w, errors, onChange, onRemove }: { w: Widget; errors: Record<string, string>; onChange: (p: Partial<Widget>) => void; onRemove: () => void }) {
  const rule = WIDGET_KINDS[w.kind];
  const props = w.props ?? {};
  const [json, setJson] = useState(() => JSON.stringify(props, null, 2));
  const [jsonError, setJsonError] = useState<string | null>(null);
  const setProp = (k: string, v: unknown) => {
    const next = { ...props };
    if (v === undefined || v === '' || (Array.isArray(v) && v.length === 0)) delete next[k];
    else next[k] = v;
    onChange({ props: next });
    setJson(JSON.stringify(next, null, 2));
  };
  // Columns and rows count from 1, as the grid's preview names them; the definition keeps
  // them from 0.
  const num = (k: 'x' | 'y' | 'w' | 'h', label: string, from = 0) => (
    <Field label={label} inputMode="numeric" value={String(w[k] + from)} onChange={(e) => onChange({ [k]: (Number(e.target.value) || 0) - from })} />
  );
  return (
    <div className="wset">
      <h4>{rule?.label ?? w.kind}</h4>
      {errors.grid ? <div className="field__error">{errors.grid}</div> : null}
      {errors.id ? <div className="field__error">{errors.id}</div> : null}
      {errors.kind ? <div className="field__error">{errors.kind}</div> : null}
      <Field label="Title" value={w.title} onChange={(e) => onChange({ title: e.target.value })} error={errors.title} />
      <div className="row wset__grid">
        {num('x', 'Column (1–12)', 1)}
        {num('w', 'Width')}
        {num('y', 'Row (from 1)', 1)}
        {num('h', 'Height')}
      </div>
      {(rule?.props ?? []).map((p) => (
        <PropField key={p.key} rule={p} value={props[p.key]} onChange={(v) => setProp(p.key, v)} />
      ))}
      <details className="wset__more">
        <summary>Frame and title</summary>
        {FRAME_PROPS.map((p) => (
          <PropField key={p.key} rule={p} value={props[p.key]} onChange={(v) => setProp(p.key, v)} />
        ))}
      </details>
      {w.kind === 'static' ? (
        <StaticEditor
          props={props}
          errors={errors}
          onChange={(next) => {
            onChange({ props: next });
            setJson(JSON.stringify(next, null, 2));
          }}
        />
      ) : null}
      <details className="wset__more" open={jsonError !== null || !!errors.props}>
        <summary>Every setting as JSON</summary>
        <p className="muted small">For what the form does not offer, such as cell rules, column styles and typed fields.</p>
      <TextAreaField
        label="All settings (JSON)"
        rows={6}
        value={json}
        className="mono"
        onChange={(e) => {
          setJson(e.target.value);
          try {
            const v = JSON.parse(e.target.value || '{}');
            if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new Error('not an object');
            setJsonError(null);
            onChange({ props: v });
          } catch {
            setJsonError('Not a JSON object yet: the settings above stay as they were');
          }
        }}
        error={jsonError ?? errors.props}
      />
      </details>
      <button type="button" className="btn btn--small btn--ghost" onClick={onRemove}>
        Remove the widget
      </button>
    </div>
  );
}

function PropField({ rule, value, onChange }: { rule: PropRule; value: unknown; onChange: (v: unknown) => void }) {
  const { api } = useShell();
  const tables = useQuery({ queryKey: ['data-tables'], queryFn: () => dashboardsApi.dataTables(api), enabled: rule.kind === 'table', staleTime: 60_000 });
  const tags = useQuery({ queryKey: ['tags'], queryFn: () => reportsApi.tags(api), enabled: rule.kind === 'tag' || rule.kind === 'tags', staleTime: 60_000 });
  const tagOptions = (tags.data ?? []).map((t) => [String(t.id), t.fullName || t.name] as const);
  switch (rule.kind) {
    case 'table':
      return (
        <SelectField
          label={rule.label}
          value={String(value ?? 0)}
          options={[['0', 'Choose a data table'], ...(tables.data ?? []).map((t) => [String(t.id), t.name] as const)]}
          onChange={(e) => onChange(Number(e.target.value) || undefined)}
        />
      );
    case 'tag': {
      const list = Array.isArray(value) ? (value as { tagId: number }[]) : [];
      return (
        <SelectField
          label={rule.label}
          value={String(list[0]?.tagId ?? 0)}
          options={[['0', 'Choose a tag'], ...tagOptions]}
          onChange={(e) => onChange(Number(e.target.value) ? [{ ...(list[0] ?? {}), tagId: Number(e.target.value) }] : undefined)}
        />
      );
    }
    case 'tags': {
      const list = Array.isArray(value) ? (value as { tagId: number }[]) : [];
      const chosen = new Set(list.map((x) => String(x.tagId)));
      return (
        <div className="field">
          <label>{rule.label}</label>
          <div className="wset__tags" role="group" aria-label={rule.label}>
            {tagOptions.map(([id, label]) => (
              <label key={id} className="wset__tag">
                <input
                  type="checkbox"
                  checked={chosen.has(id)}
                  onChange={(e) => onChange(e.target.checked ? [...list, { tagId: Number(id) }] : list.filter((x) => String(x.tagId) !== id))}
                />
                {label}
              </label>
            ))}
            {tagOptions.length === 0 ? <span className="muted small">No tags.</span> : null}
          </div>
        </div>
      );
    }
    case 'fn': {
      const absent = rule.defaultFn ?? 'avg';
      const name = FNS.find(([f]) => f === absent)?.[1] ?? absent;
      return <SelectField label={rule.label} value={String(value ?? '')} options={[['', `${name} (default)`], ...FNS.filter(([f]) => f !== absent)]} onChange={(e) => onChange(e.target.value)} />;
    }
    case 'columns':
      return (
        <Field
          label={rule.label}
          value={Array.isArray(value) ? (value as string[]).join(', ') : ''}
          hint="Column names separated by commas"
          onChange={(e) =>
            onChange(
              e.target.value
                .split(',')
                .map((s) => s.trim())
                .filter(Boolean),
            )
          }
        />
      );
    case 'number':
      return <Field label={rule.label} inputMode="decimal" value={value === undefined ? '' : String(value)} hint={rule.hint} onChange={(e) => onChange(e.target.value.trim() === '' || Number.isNaN(Number(e.target.value)) ? undefined : Number(e.target.value))} />;
    case 'check':
      return rule.defaultOn ? (
        <label className="wset__check">
          <input type="checkbox" checked={value !== false} onChange={(e) => onChange(e.target.checked ? undefined : false)} /> {rule.label}
        </label>
      ) : (
        <label className="wset__check">
          <input type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked || undefined)} /> {rule.label}
        </label>
      );
    case 'choice': {
      const choices = rule.choices ?? [];
      const known = choices.some(([k]) => k === String(value ?? ''));
      return (
        <SelectField
          label={rule.label}
          value={String(value ?? '')}
          options={known ? choices : [...choices, [String(value), String(value)] as const]}
          onChange={(e) => onChange(e.target.value || undefined)}
        />
      );
    }
    case 'colour':
      return <ColourField label={rule.label} value={typeof value === 'string' ? value : ''} onChange={onChange} />;
    case 'list':
      return (
        <TextAreaField
          label={rule.label}
          rows={3}
          value={Array.isArray(value) ? (value as unknown[]).map(String).join('\n') : ''}
          onChange={(e) =>
            onChange(
              e.target.value
                .split('\n')
                .map((x) => x.trim())
                .filter(Boolean),
            )
          }
        />
      );
    case 'thresholds':
      return <ThresholdsField label={rule.label} value={value} onChange={onChange} />;
    case 'lines':
      return <TextAreaField label={rule.label} rows={3} value={String(value ?? '')} onChange={(e) => onChange(e.target.value)} />;
    default:
      return <Field label={rule.label} value={String(value ?? '')} hint={rule.hint} onChange={(e) => onChange(e.target.value)} />;
  }
}

// A colour picked or typed (#rrggbb); empty means the widget's default.
function ColourField({ label, value, onChange }: { label: string; value: string; onChange: (v: unknown) => void }) {
  const hex = cssColour(value);
  const id = useId();
  return (
    <div className="field wset__colour">
      <label htmlFor={id}>{label}</label>
      <div className="row">
        <input type="color" aria-label={`${label} picker`} value={hex ? hex.toLowerCase() : '#000000'} onChange={(e) => onChange(e.target.value)} />
        <input id={id} value={value} placeholder="Default" onChange={(e) => onChange(e.target.value.trim() || undefined)} />
        {value ? (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange(undefined)}>
            Default
          </button>
        ) : null}
      </div>
    </div>
  );
}

interface Threshold {
  from: number;
  color: string;
}

// Colour bands of a figure: from each value on, its colour, lowest first.
function ThresholdsField({ label, value, onChange }: { label: string; value: unknown; onChange: (v: unknown) => void }) {
  const list: Threshold[] = Array.isArray(value)
    ? (value as Partial<Threshold>[]).map((t) => ({ from: typeof t?.from === 'number' ? t.from : 0, color: typeof t?.color === 'string' ? t.color : '' }))
    : [];
  const set = (next: Threshold[]) => onChange(next.length ? next : undefined);
  return (
    <fieldset className="wset__bands">
      <legend>{label}</legend>
      {list.map((t, i) => (
        <div key={i} className="row">
          <Field label={`From value ${i + 1}`} inputMode="decimal" value={String(t.from)} onChange={(e) => set(list.map((x, j) => (j === i ? { ...x, from: Number(e.target.value) || 0 } : x)))} />
          <input type="color" aria-label={`Colour ${i + 1}`} value={cssColour(t.color)?.toLowerCase() ?? '#2f9e44'} onChange={(e) => set(list.map((x, j) => (j === i ? { ...x, color: e.target.value } : x)))} />
          <button type="button" className="btn btn--small btn--ghost" onClick={() => set(list.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <button type="button" className="btn btn--small" onClick={() => set([...list, { from: list.length ? list[list.length - 1].from + 10 : 0, color: '#2f9e44' }])}>
        Add a colour band
      </button>
    </fieldset>
  );
}
