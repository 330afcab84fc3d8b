// The tag field: the tag list of the server offered while typing, with the tag-path form
// checked as the server checks it.
import { useQuery } from '@tanstack/react-query';
import { useId, useState } from 'react';
import { PARAM_REF_RE, TAG_PATH_RE } from '../../runtime/expr';
import { useShell } from '../../screens/context';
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
      {text && !known && !TAG_PATH_RE.test(text) ? <div className="field__hint">Not a tag path: machine name, a dot and the tag name.</div> : null}
      {q.error ? <div className="field__error">{(q.error as Error).message}</div> : null}
    </div>
  );
}

