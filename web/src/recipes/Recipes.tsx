// Recipes of one template: the list with search and deleted ones, the editor checked as
// the server checks, master and sub-recipes, versions with approval, loading with its
// preview, and the CSV exchange.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useMemo, useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { recipesApi, type ImportResult, type ImportRow, type Recipe, type RecipeTemplate, type Values } from '../api/recipes';
import { saveBlob } from '../machines/files';
import { checkValues, formatValue, fromDraft, recipeState, toDraft, type Draft } from './values';
import { Dialog } from '../ui/dialog';
import { ListTable, type Column } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SaveButton, SelectField, Spinner } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { roleRank, useShell } from '../shell/context';
import { LoadDialog, VersionsDialog } from './RecipeLoad';
import { RecipeTabs } from './RecipeRecords';

// After a recipe is saved, loaded, deleted or imported: its list and the templates' recipe
// counts are read again.
export function recipesChanged(qc: QueryClient): void {
  void qc.invalidateQueries({ queryKey: ['recipes'] });
  void qc.invalidateQueries({ queryKey: ['recipe-templates'] });
  void qc.invalidateQueries({ queryKey: ['admin-recipe-templates'] });
}

export function Recipes() {
  const { api, me } = useShell();
  const rank = roleRank(me.user.role);
  const editor = rank >= 2;
  const templates = useQuery({ queryKey: ['recipe-templates'], queryFn: () => recipesApi.templates(api) });
  const [picked, setPicked] = useState<number | null>(null);
  const tpl = templates.data?.find((t) => t.id === picked) ?? templates.data?.[0] ?? null;
  const [search, setSearch] = useState('');
  const [deleted, setDeleted] = useState(false);
  const list = useQuery({
    queryKey: ['recipes', tpl?.id, search, deleted],
    queryFn: () => recipesApi.list(api, tpl!.id, search, deleted),
    enabled: tpl !== null,
  });
  const [editing, setEditing] = useState<{ recipe: Recipe | null; values?: Values } | null>(null);
  const [loading, setLoading] = useState<Recipe | null>(null);
  const [versions, setVersions] = useState<Recipe | null>(null);
  const [importing, setImporting] = useState(false);
  const qc = useQueryClient();
  const refresh = () => recipesChanged(qc);
  const remove = useMutation({ mutationFn: (r: Recipe) => recipesApi.remove(api, r.id), onSuccess: refresh });
  const undelete = useMutation({ mutationFn: (r: Recipe) => recipesApi.undelete(api, r.id), onSuccess: refresh });
  const capture = useMutation({
    mutationFn: (t: RecipeTemplate) => recipesApi.capture(api, t.id),
    onSuccess: (c) => setEditing({ recipe: null, values: c.values }),
  });
  const exportCSV = useMutation({
    mutationFn: (t: RecipeTemplate) => recipesApi.exportCSV(api, t.id),
    onSuccess: ({ blob, filename }) => saveBlob(blob, filename),
  });

  return (
    <div className="page">
      <PageHead title="Recipes" meta={tpl ? `${tpl.name}${tpl.machine ? ` · ${tpl.machine}` : ''}` : 'Sets of values loaded into a machine in one step'}>
        {tpl && editor ? (
          <>
            <button type="button" className="btn btn--primary" onClick={() => setEditing({ recipe: null })}>
              New recipe
            </button>
            <button type="button" className="btn" disabled={capture.isPending} onClick={() => capture.mutate(tpl)}>
              Capture from the machine
            </button>
          </>
        ) : null}
        {tpl ? (
          <button type="button" className="btn btn--ghost" disabled={exportCSV.isPending} onClick={() => exportCSV.mutate(tpl)}>
            Export CSV
          </button>
        ) : null}
        {tpl && editor ? (
          <button type="button" className="btn btn--ghost" onClick={() => setImporting(true)}>
            Import CSV
          </button>
        ) : null}
      </PageHead>
      <RecipeTabs on="recipes" />
      {templates.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={templates.error} />
      {templates.data && templates.data.length === 0 ? (
        <div className="empty">
          <h3>No recipe templates to show</h3>
          <p>
            {me.user.role === 'admin' ? (
              <>
                A template names the fields of a recipe and the tags they are loaded into. <Link to="/admin/recipe-templates">Create a template</Link>
              </>
            ) : (
              'A template appears here once an administrator has made one for a machine that one of your screens shows.'
            )}
          </p>
        </div>
      ) : null}
      {tpl ? (
        <div className="filters">
          <SelectField
            label="Template"
            value={String(tpl.id)}
            onChange={(e) => setPicked(Number(e.target.value))}
            options={(templates.data ?? []).map((t) => [String(t.id), `${t.name} (${t.recipeCount})`] as const)}
          />
          <Field label="Search" type="search" value={search} onChange={(e) => setSearch(e.target.value)} placeholder="Name or key value" />
          <CheckField label="Deleted recipes" checked={deleted} onChange={(e) => setDeleted(e.target.checked)} />
        </div>
      ) : null}
      <ErrorNotice error={list.error} />
      <ErrorNotice error={remove.error ?? undelete.error ?? capture.error ?? exportCSV.error} />
      {tpl && list.data ? (
        list.data.length === 0 ? (
          <div className="empty">
            <h3>{deleted ? 'No deleted recipes' : search ? 'No recipe matches' : 'No recipes yet'}</h3>
            {!deleted && !search && editor ? <p>Make one with “New recipe”, or take the machine’s present values with “Capture from the machine”.</p> : null}
          </div>
        ) : (
          <RecipeTable
            tpl={tpl}
            list={list.data}
            deleted={deleted}
            editor={editor}
            canLoad={rank >= 1}
            busy={remove.isPending || undelete.isPending}
            onEdit={(r) => setEditing({ recipe: r })}
            onLoad={setLoading}
            onVersions={setVersions}
            onDelete={(r) => remove.mutate(r)}
            onUndelete={(r) => undelete.mutate(r)}
          />
        )
      ) : null}
      {editing && tpl ? (
        <RecipeEditor
          tpl={tpl}
          recipe={editing.recipe}
          captured={editing.values}
          masters={(list.data ?? []).filter((r) => !r.parentId && !r.deletedAt)}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            refresh();
          }}
        />
      ) : null}
      {loading && tpl ? <LoadDialog tpl={tpl} recipe={loading} onClose={() => setLoading(null)} onLoaded={refresh} /> : null}
      {versions && tpl ? <VersionsDialog tpl={tpl} recipe={versions} editor={editor} onClose={() => setVersions(null)} onChanged={refresh} /> : null}
      {importing && tpl ? <ImportDialog tpl={tpl} onClose={() => setImporting(false)} onDone={refresh} /> : null}
    </div>
  );
}

function RecipeTable({
  tpl,
  list,
  deleted,
  editor,
  canLoad,
  busy,
  onEdit,
  onLoad,
  onVersions,
  onDelete,
  onUndelete,
}: {
  tpl: RecipeTemplate;
  list: Recipe[];
  deleted: boolean;
  editor: boolean;
  canLoad: boolean;
  busy: boolean;
  onEdit: (r: Recipe) => void;
  onLoad: (r: Recipe) => void;
  onVersions: (r: Recipe) => void;
  onDelete: (r: Recipe) => void;
  onUndelete: (r: Recipe) => void;
}) {
  const shown = tpl.fields.filter((f) => !f.isKey).slice(0, 4);
  const columns: Column<Recipe>[] = [
    {
      header: 'Recipe',
      cell: (r) =>
        deleted || !editor ? (
          r.name
        ) : (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => onEdit(r)}>
            {r.name}
          </button>
        ),
    },
    { header: 'Master', cell: (r) => r.parent || <span className="muted">—</span> },
    ...shown.map(
      (f): Column<Recipe> => ({
        header: (
          <>
            {f.label}
            {f.unit ? <span className="muted"> {f.unit}</span> : null}
          </>
        ),
        num: true,
        className: (r) => (r.inherited.includes(f.key) ? 'muted' : undefined),
        title: (r) => (r.inherited.includes(f.key) ? 'From the master' : undefined),
        cell: (r) => formatValue(f, r.resolved[f.key]),
      }),
    ),
    { header: 'Version', num: true, cell: (r) => r.version },
    {
      header: 'State',
      cell: (r) => <span className={`pill pill--${r.status === 'approved' ? 'ok' : r.status === 'rejected' ? 'error' : 'no_columns'}`}>{recipeState(r)}</span>,
    },
    {
      header: deleted ? 'Deleted' : 'Last loaded',
      className: 'small mono',
      cell: (r) => (deleted ? `${formatInstant(r.deletedAt ?? null)} ${r.deletedBy ?? ''}` : r.lastLoadedAt ? `${formatInstant(r.lastLoadedAt)} ${r.lastLoadedBy ?? ''}` : '—'),
    },
  ];
  const actions = (r: Recipe) =>
    deleted ? (
      editor ? (
        <button type="button" className="btn btn--small" disabled={busy} onClick={() => onUndelete(r)}>
          Bring back
        </button>
      ) : null
    ) : (
      <>
        <button type="button" className="btn btn--small btn--primary" disabled={!canLoad} onClick={() => onLoad(r)}>
          Load…
        </button>
        <button type="button" className="btn btn--small btn--ghost" onClick={() => onVersions(r)}>
          Versions
        </button>
        {editor ? (
          <button type="button" className="btn btn--small btn--ghost" disabled={busy} onClick={() => onDelete(r)}>
            Delete
          </button>
        ) : null}
      </>
    );
  return <ListTable rows={list} rowKey={(r) => r.id} rowData={(r) => ({ 'data-recipe': r.name })} columns={columns} actions={actions} />;
}

export function RecipeEditor({
  tpl,
  recipe,
  captured,
  masters,
  onClose,
  onSaved,
}: {
  tpl: RecipeTemplate;
  recipe: Recipe | null;
  captured?: Values;
  masters: Recipe[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const { api } = useShell();
  const [parentId, setParentId] = useState<number | null>(recipe?.parentId ?? null);
  const master = masters.find((m) => m.id === parentId) ?? null;
  const [draft, setDraft] = useState<Draft>(() => toDraft(tpl, recipe ? recipe.values : (captured ?? {})));
  const [reason, setReason] = useState('');
  const [touched, setTouched] = useState(false);
  const own = useMemo(() => fromDraft(tpl, draft), [tpl, draft]);
  const merged = useMemo(() => ({ ...(master?.resolved ?? {}), ...own }), [master, own]);
  const local = checkValues(tpl, merged);
  const save = useMutation({
    mutationFn: () =>
      recipe
        ? recipesApi.overwrite(api, recipe.id, { values: own, reason, updatedAt: recipe.updatedAt })
        : recipesApi.create(api, { templateId: tpl.id, parentId, values: own, reason }),
    onSuccess: onSaved,
  });
  const server = fieldErrors(save.error);
  const errorOf = (key: string) => server[`values.${key}`] ?? (touched ? local[key] : undefined);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setTouched(true);
    if (Object.keys(local).length > 0) return;
    save.mutate();
  };
  const otherError = save.error instanceof ApiError && !Object.keys(server).some((k) => k.startsWith('values.')) ? save.error : null;
  return (
    <Dialog title={recipe ? `Edit ${recipe.name}` : captured ? 'New recipe from the machine' : 'New recipe'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        {!recipe ? (
          <SelectField
            label="Master recipe"
            value={parentId === null ? '' : String(parentId)}
            onChange={(e) => setParentId(e.target.value ? Number(e.target.value) : null)}
            options={[['', 'None: a recipe of its own'] as const, ...masters.map((m) => [String(m.id), m.name] as const)]}
            error={server.parentId}
          />
        ) : recipe.parent ? (
          <p className="muted">Sub-recipe of {recipe.parent}: empty fields take the master’s value.</p>
        ) : null}
        <div className="form-grid">
          {tpl.fields.map((f) => {
            const inherited = master?.resolved[f.key] ?? (recipe?.parentId ? recipe.resolved[f.key] : undefined);
            const hint = [f.unit, f.min !== null ? `min ${f.min}` : '', f.max !== null ? `max ${f.max}` : '', inherited !== undefined && (draft[f.key] ?? '') === '' ? `inherits ${formatValue(f, inherited)}` : '']
              .filter(Boolean)
              .join(' · ');
            if (f.kind === 'choice')
              return (
                <SelectField
                  key={f.key}
                  label={f.label + (f.isKey ? ' (key)' : '')}
                  value={draft[f.key] ?? ''}
                  onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })}
                  options={[['', inherited !== undefined ? `Inherit (${formatValue(f, inherited)})` : '—'] as const, ...f.options.map((o, i) => [String(i), o.label] as const)]}
                  error={errorOf(f.key)}
                />
              );
            return (
              <Field
                key={f.key}
                label={f.label + (f.isKey ? ' (key)' : '')}
                inputMode={f.kind === 'number' ? 'decimal' : undefined}
                value={draft[f.key] ?? ''}
                onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })}
                error={errorOf(f.key)}
                hint={hint || undefined}
              />
            );
          })}
        </div>
        <Field label="Reason for the change" value={reason} onChange={(e) => setReason(e.target.value)} hint="Kept with the version" />
        <ErrorNotice error={otherError} />
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <SaveButton pending={save.isPending}>Save recipe</SaveButton>
        </div>
      </form>
    </Dialog>
  );
}

const ACTION_TEXT: Record<string, string> = {
  create: 'New',
  overwrite: 'Changed',
  unchanged: 'Unchanged',
  error: 'Refused',
};

const IMPORT_COLUMNS: Column<ImportRow>[] = [
  { header: 'Line', num: true, cell: (row) => row.row },
  { header: 'Recipe', cell: (row) => row.name || <span className="muted">—</span> },
  { header: 'Result', cell: (row) => ACTION_TEXT[row.action] ?? row.action },
  { header: 'Problems', className: (row) => (row.errors ? 'bad small' : 'small'), cell: (row) => row.errors?.join('; ') },
];

function ImportDialog({ tpl, onClose, onDone }: { tpl: RecipeTemplate; onClose: () => void; onDone: () => void }) {
  const { api } = useShell();
  const [csv, setCSV] = useState<string | null>(null);
  const [fileName, setFileName] = useState('');
  const [reason, setReason] = useState('');
  const [result, setResult] = useState<{ applied: boolean; r: ImportResult } | null>(null);
  const run = useMutation({
    mutationFn: (apply: boolean) => recipesApi.importCSV(api, { templateId: tpl.id, csv: csv ?? '', apply, reason }),
    onSuccess: (r, apply) => {
      setResult({ applied: apply, r });
      if (apply && r.ok) onDone();
    },
  });
  const pick = async (file: File | undefined) => {
    setResult(null);
    if (!file) return setCSV(null);
    setFileName(file.name);
    setCSV(await file.text());
  };
  const r = result?.r;
  return (
    <Dialog title={`Import recipes into ${tpl.name}`} onClose={onClose} full>
      <p className="muted">
        The first line names the fields ({tpl.fields.map((f) => f.key).join(', ')}, _master); each line after it is one recipe. Every line is checked first;
        the file is saved whole or not at all.
      </p>
      <div className="field">
        <label htmlFor="recipe-csv">CSV file</label>
        <input id="recipe-csv" type="file" accept=".csv,text/csv" onChange={(e) => void pick(e.target.files?.[0])} />
      </div>
      <Field label="Reason" value={reason} onChange={(e) => setReason(e.target.value)} hint="Kept with each version the import makes" />
      <ErrorNotice error={run.error} />
      {r ? (
        <>
          {r.error ? <Notice kind="error">{r.error}</Notice> : null}
          {result.applied && r.ok ? (
            <Notice kind="info">
              Imported {fileName}: {r.create} new, {r.overwrite} changed, {r.unchanged} unchanged.
            </Notice>
          ) : !r.error ? (
            <Notice kind={r.ok ? 'info' : 'error'}>
              {r.ok ? `Ready: ${r.create} new, ${r.overwrite} changed, ${r.unchanged} unchanged.` : 'Some lines are refused; nothing was saved. Mend them in the file and check it again.'}
            </Notice>
          ) : null}
          {r.rows.length > 0 ? (
            <div className="table-wrap" style={{ maxHeight: 320 }}>
              <ListTable rows={r.rows} rowKey={(row) => row.row} rowClass={(row) => (row.action === 'error' ? 'row--bad' : undefined)} columns={IMPORT_COLUMNS} wrap={false} />
            </div>
          ) : null}
        </>
      ) : null}
      <div className="form__actions">
        <button type="button" className="btn btn--ghost" onClick={onClose}>
          {result?.applied && r?.ok ? 'Close' : 'Cancel'}
        </button>
        <button type="button" className="btn" disabled={csv === null || run.isPending} onClick={() => run.mutate(false)}>
          Check the file
        </button>
        <button type="button" className="btn btn--primary" disabled={csv === null || run.isPending || !(r && r.ok && !result.applied)} onClick={() => run.mutate(true)}>
          Import
        </button>
      </div>
    </Dialog>
  );
}
