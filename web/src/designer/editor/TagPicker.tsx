// The tag field: the tag list of the server offered while typing, with the tag-path form
// checked as the server checks it.
import { useQuery } from '@tanstack/react-query';
import { useId, useState } from 'react';
import { Dialog } from '../../ui/dialog';
import { PARAM_REF_RE, TAG_PATH_RE } from '../../runtime/expr';
import { useShell } from '../../shell/context';
import { useTypeNames } from '../../machines/hooks';
import { designerApi, type PickerTag } from '../api';
import { usePageInfo } from './context';

const PICK_MAX = 50;

export function matchTags(tags: PickerTag[], query: string, max = PICK_MAX): PickerTag[] {
  const q = query.trim().toLowerCase();
  const out: PickerTag[] = [];
  for (const t of tags) {
    if (!q || t.fullName.toLowerCase().includes(q)) out.push(t);
    if (out.length >= max) break;
  }
  return out;
}

export function TagPicker({ value, onPick, label = 'Tag' }: { value: string; onPick(tag: string): void; label?: string }) {
  const { api } = useShell();
  const listId = useId();
  const [text, setText] = useState(value);
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(value);
  }
  const q = useQuery({ queryKey: ['designer-tags'], queryFn: ({ signal }) => designerApi.tags(api, '', signal), staleTime: 60_000 });
  const shown = matchTags(q.data ?? [], text);
  // The page's or symbol's parameters stand for a tag path ("$valve") or a machine ("$machine.speed").
  const { parameters } = usePageInfo();
  const params = parameters.map((p) => `$${p.name}`);
  const known = (q.data ?? []).some((t) => t.fullName === text) || (PARAM_REF_RE.test(text) && params.includes(text));
  const [browsing, setBrowsing] = useState(false);
  const commit = (v: string) => {
    const t = v.trim();
    if (t !== value) onPick(t);
  };
  return (
    <div className="field">
      <label htmlFor={`${listId}-in`}>{label}</label>
      <input
        id={`${listId}-in`}
        value={text}
        list={listId}
        placeholder="machine.tag"
        onChange={(e) => {
          setText(e.target.value);
          // Picking from the list ends the choice at once.
          if ((q.data ?? []).some((t) => t.fullName === e.target.value)) commit(e.target.value);
        }}
        onBlur={() => commit(text)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit(text);
        }}
      />
      <datalist id={listId}>
        {params.map((p) => (
          <option key={p} value={p}>
            {`${p} (parameter)`}
          </option>
        ))}
        {shown.map((t) => (
          <option key={t.id} value={t.fullName}>
            {t.unit ? `${t.fullName} (${t.unit})` : t.fullName}
          </option>
        ))}
      </datalist>
      <button type="button" className="btn btn--small btn--ghost" onClick={() => setBrowsing(true)}>
        Browse tags…
      </button>
      {browsing ? (
        <TagTreeDialog
          onClose={() => setBrowsing(false)}
          onPick={(path) => {
            setBrowsing(false);
            setText(path);
            commit(path);
          }}
        />
      ) : null}
      {text && !known && !TAG_PATH_RE.test(text) ? <div className="field__hint">Not a tag path: machine name, a dot and the tag name.</div> : null}
      {q.error ? <div className="field__error">{(q.error as Error).message}</div> : null}
    </div>
  );
}


interface TreeTag {
  id: number;
  name: string;
  path: string;
  dataType: string;
  unit: string;
  description: string;
  writable: boolean;
  system?: boolean;
}

interface TagTree {
  lines: { id: number | null; name: string; machines: { id: number; name: string; enabled: boolean; tags: TreeTag[] }[] }[];
  system: TreeTag[];
}

// The plant as lines, machines and their tags, for finding a tag by where it is.
function TagTreeDialog({ onClose, onPick }: { onClose: () => void; onPick: (path: string) => void }) {
  const { api } = useShell();
  const tree = useQuery({ queryKey: ['tag-tree'], queryFn: () => api.get<TagTree>('/admin/tagtree'), staleTime: 30_000 });
  const [filter, setFilter] = useState('');
  const f = filter.trim().toLowerCase();
  const match = (t: TreeTag) => !f || t.path.toLowerCase().includes(f) || t.description.toLowerCase().includes(f);
  const typeName = useTypeNames();
  const tagButton = (t: TreeTag, machine = '') => (
    <li key={`${t.path}-${t.id}`}>
      <button type="button" className="btn btn--small btn--ghost" onClick={() => onPick(t.path)} title={t.description || undefined}>
        {t.name}
      </button>
      <span className="small muted">
        {' '}
        {typeName(machine, t.dataType)}
        {t.unit ? ` · ${t.unit}` : ''}
        {t.writable ? ' · writable' : ''}
      </span>
    </li>
  );
  return (
    <Dialog title="Choose a tag" onClose={onClose} wide>
      <div className="field">
        <label htmlFor="tag-tree-filter">Find</label>
        <input id="tag-tree-filter" type="search" value={filter} onChange={(e) => setFilter(e.target.value)} placeholder="Part of a name or description" />
      </div>
      {tree.isPending ? <p className="muted">Loading…</p> : null}
      {tree.error ? <div className="field__error">{(tree.error as Error).message}</div> : null}
      <div className="tag-tree">
        {(tree.data?.lines ?? []).map((line) => {
          const machines = line.machines.filter((m) => m.tags.some(match));
          if (machines.length === 0) return null;
          return (
            <details key={line.id ?? 'none'} open={!!f || (tree.data?.lines.length ?? 0) === 1}>
              <summary>{line.name}</summary>
              {machines.map((m) => (
                <details key={m.id} open={!!f}>
                  <summary>
                    {m.name}
                    {m.enabled ? '' : ' (off)'}
                  </summary>
                  <ul>{m.tags.filter(match).map((t) => tagButton(t, m.name))}</ul>
                </details>
              ))}
            </details>
          );
        })}
        {(tree.data?.system ?? []).some(match) ? (
          <details open={!!f}>
            <summary>Server</summary>
            <ul>{tree.data!.system.filter(match).map((t) => tagButton(t))}</ul>
          </details>
        ) : null}
      </div>
    </Dialog>
  );
}
