// What the read preview and the browse show inside one group of the tags editor: the raw
// words, every tag's value with all byte orders side by side (the operator picks the one
// that reads right), and the device's own tag list for item groups.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import type { Group, Tag } from '../api/machines';
import { formatValue } from '../format';
import { typeShown } from './types';
import { BYTE_ORDER_NAMES, commissionApi, readableOrders, tagOfNode, type BrowseNode, type ConnRequest, type GroupResult } from './commission';
import { ErrorNotice, Notice } from '../ui/controls';
import { useShell } from '../shell/context';
import { findRow, rowKey } from '../ui/rowkey';
import { DEFAULT_STRING_LENGTH } from './config';

// `sent`: the group's tags as the preview read them, in the order of the answer; each
// answer is shown beside the row it was read for, wherever that row is now.
export function PreviewPanel({ result, group, sent, onByteOrder }: { result: GroupResult; group: Group; sent: readonly Tag[]; onByteOrder: (row: string, order: string) => void }) {
  if (!result.ok) {
    return (
      <Notice kind="error">
        The group could not be read: {result.error}
        {result.errorCode ? ` (${result.errorCode})` : ''}
      </Notice>
    );
  }
  const hasOrders = result.tags.some((t) => t.allByteOrders);
  return (
    <div className="preview" aria-label={`Preview of ${group.name}`} role="region">
      {result.tags.length ? (
        <div className="table-wrap">
          <table className="grid preview__tags">
            <thead>
              <tr>
                <th scope="col">Tag</th>
                <th scope="col" className="num">
                  Value
                </th>
                {hasOrders
                  ? BYTE_ORDER_NAMES.map((o) => (
                      <th key={o} scope="col" className="num">
                        {o}
                      </th>
                    ))
                  : null}
              </tr>
            </thead>
            <tbody>
              {result.tags.map((v, ti) => {
                const key = sent[ti] ? rowKey(sent[ti]) : null;
                const tag = key ? findRow(group.tags, key)?.row : undefined;
                const usable = readableOrders(v);
                return (
                  <tr key={key ?? ti} data-preview-tag={v.name}>
                    <th scope="row">{v.name}</th>
                    <td className="num">{v.error ? <span className="field__error">{v.error}</span> : formatValue(v.value)}</td>
                    {hasOrders
                      ? BYTE_ORDER_NAMES.map((o) => {
                          if (!v.allByteOrders) return <td key={o} />;
                          const x = v.allByteOrders[o];
                          const current = tag?.byteOrder === o;
                          return (
                            <td key={o} className={current ? 'num preview__current' : 'num'}>
                              {formatValue(x)}
                              {tag && !current && usable.includes(o) ? (
                                <button type="button" className="btn btn--small btn--ghost" aria-label={`Use ${o} for ${v.name}`} onClick={() => onByteOrder(key!, o)}>
                                  Use
                                </button>
                              ) : null}
                            </td>
                          );
                        })
                      : null}
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      ) : null}
      {result.raw.length ? (
        <details className="preview__raw">
          <summary>Raw values ({result.raw.length})</summary>
          <div className="raw-grid">
            {result.raw.map((r) => (
              <span key={r.address} className="raw">
                <span className="raw__addr">{r.address}</span> {r.dec}
                {r.hex ? <span className="muted"> {r.hex}</span> : null}
              </span>
            ))}
          </div>
        </details>
      ) : null}
    </div>
  );
}

// The device's tags as a tree that reads each folder when it is first opened, so a large
// address space costs one request per folder the person looks into.
type Branch = { state: 'loading' } | { state: 'error'; error: unknown } | { state: 'done'; nodes: BrowseNode[] };

export function BrowsePanel({ conn, existing, onAdd, onClose }: { conn: ConnRequest; existing: readonly Tag[]; onAdd: (t: Tag) => void; onClose: () => void }) {
  const { api } = useShell();
  const [branches, setBranches] = useState<Record<string, Branch>>({});
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [chosen, setChosen] = useState<Map<string, BrowseNode>>(new Map());
  const connRef = useRef(conn);
  connRef.current = conn;
  const load = useCallback(
    (path: string) => {
      setBranches((b) => ({ ...b, [path]: { state: 'loading' } }));
      commissionApi.browse(api, connRef.current, path).then(
        (r) => setBranches((b) => ({ ...b, [path]: { state: 'done', nodes: r.nodes ?? [] } })),
        (error) => setBranches((b) => ({ ...b, [path]: { state: 'error', error } })),
      );
    },
    [api],
  );
  useEffect(() => load(''), [load]);
  const toggle = (n: BrowseNode) => {
    const next = new Set(open);
    if (next.has(n.address)) next.delete(n.address);
    else {
      next.add(n.address);
      const b = branches[n.address];
      if (!b || b.state === 'error') load(n.address);
    }
    setOpen(next);
  };
  const have = new Set(existing.map((t) => t.item));
  const pick = (n: BrowseNode, on: boolean) =>
    setChosen((c) => {
      const next = new Map(c);
      if (on) next.set(n.address, n);
      else next.delete(n.address);
      return next;
    });
  const addChosen = () => {
    for (const n of chosen.values()) if (!have.has(n.address)) onAdd(tagOfNode(n));
    setChosen(new Map());
  };
  const level = (path: string, depth: number): ReactNode => {
    const b = branches[path];
    if (!b || b.state === 'loading') return <p className="muted browse__note">Reading the device…</p>;
    if (b.state === 'error') return <ErrorNotice error={b.error} />;
    if (b.nodes.length === 0) return <p className="muted browse__note">Nothing here.</p>;
    return (
      <ul className="browse__list" role={depth === 0 ? 'tree' : 'group'} aria-label={depth === 0 ? 'Device tags' : undefined}>
        {b.nodes.map((n) => {
          const label = n.name || n.address;
          return (
            <li key={n.address} role="treeitem" aria-expanded={n.folder ? open.has(n.address) : undefined}>
              {n.folder ? (
                <>
                  <button type="button" className="btn btn--small btn--ghost browse__folder" onClick={() => toggle(n)}>
                    {label} {open.has(n.address) ? '▾' : '▸'}
                  </button>
                  <span className="muted small">Object · {n.address}</span>
                  {open.has(n.address) ? level(n.address, depth + 1) : null}
                </>
              ) : (
                <div className="browse__leaf">
                  <input
                    type="checkbox"
                    aria-label={`Choose ${label}`}
                    disabled={have.has(n.address)}
                    checked={have.has(n.address) || chosen.has(n.address)}
                    onChange={(e) => pick(n, e.target.checked)}
                  />
                  <span className="browse__name">{label}</span>
                  <span className="muted small">Variable · {n.address}</span>
                  <span className="pill">{n.dataType ? typeShown(conn, n.dataType) : 'type unknown'}</span>
                  <span className="pill">{n.writable ? 'read/write' : 'read only'}</span>
                  <button type="button" className="btn btn--small" disabled={have.has(n.address)} aria-label={`Add ${label}`} onClick={() => onAdd(tagOfNode(n))}>
                    {have.has(n.address) ? 'Added' : 'Add'}
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ul>
    );
  };
  return (
    <div className="browse" role="region" aria-label="Browse the device">
      <div className="row browse__head">
        <strong>The device’s tags</strong>
        <span className="muted small">Open a folder to read what it holds; pick variables to add them as tags with their types. A tag the device lets you write comes in writable: before saving, give each such number the lowest and highest value operators may write, or untick Writable. A text holds the characters the device declares for it, or {DEFAULT_STRING_LENGTH} where the device does not say: change its Length if it holds more.</span>
        <button type="button" className="btn btn--small btn--primary" disabled={chosen.size === 0} onClick={addChosen}>
          {chosen.size === 0 ? 'Add the chosen tags' : `Add ${chosen.size} chosen tag${chosen.size === 1 ? '' : 's'}`}
        </button>
        <button type="button" className="btn btn--small btn--ghost" onClick={onClose}>
          Close
        </button>
      </div>
      {level('', 0)}
    </div>
  );
}
