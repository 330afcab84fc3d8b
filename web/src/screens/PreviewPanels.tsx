// What the read preview and the browse show inside one group of the tags editor: the raw
// words, every tag's value with all byte orders side by side (the operator picks the one
// that reads right), and the device's own tag list for item groups.
import { useMutation } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import type { Group, Tag } from '../api/machines';
import { formatValue } from '../format';
import { BYTE_ORDER_NAMES, commissionApi, readableOrders, tagOfNode, type BrowseNode, type ConnRequest, type GroupResult } from '../machines/commission';
import { ErrorNotice, Notice } from '../ui/controls';
import { useShell } from './context';

export function PreviewPanel({ result, group, onByteOrder }: { result: GroupResult; group: Group; onByteOrder: (tag: number, order: string) => void }) {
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
                const tag = group.tags[ti];
                const usable = readableOrders(v);
                return (
                  <tr key={ti} data-preview-tag={v.name}>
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
                                <button type="button" className="btn btn--small btn--ghost" aria-label={`Use ${o} for ${v.name}`} onClick={() => onByteOrder(ti, o)}>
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

export function BrowsePanel({ conn, existing, onAdd, onClose }: { conn: ConnRequest; existing: readonly Tag[]; onAdd: (t: Tag) => void; onClose: () => void }) {
  const { api } = useShell();
  const [path, setPath] = useState<string[]>([]);
  const list = useMutation({ mutationFn: (p: string) => commissionApi.browse(api, conn, p) });
  const { mutate } = list;
  useEffect(() => mutate(''), [mutate]);
  const open = (n: BrowseNode) => {
    setPath((p) => [...p, n.address]);
    list.mutate(n.address);
  };
  const up = (i: number) => {
    const next = path.slice(0, i);
    setPath(next);
    list.mutate(next.length ? next[next.length - 1] : '');
  };
  const have = new Set(existing.map((t) => t.item));
  return (
    <div className="browse" role="region" aria-label="Device tags">
      <div className="row">
        <nav className="crumbs" aria-label="Folder">
          <button type="button" className="btn btn--small btn--ghost" onClick={() => up(0)}>
            Top
          </button>
          {path.map((p, i) => (
            <button key={p} type="button" className="btn btn--small btn--ghost" onClick={() => up(i + 1)}>
              / {p}
            </button>
          ))}
        </nav>
        <button type="button" className="btn btn--small btn--ghost" onClick={onClose}>
          Close
        </button>
      </div>
      <ErrorNotice error={list.error} />
      {list.isPending ? <p className="muted">Reading the device…</p> : null}
      {list.data ? (
        (list.data.nodes ?? []).length === 0 ? (
          <p className="muted">Nothing here.</p>
        ) : (
          <ul className="browse__list">
            {(list.data.nodes ?? []).map((n) => (
              <li key={n.address}>
                {n.folder ? (
                  <button type="button" className="btn btn--small btn--ghost" onClick={() => open(n)}>
                    {n.name || n.address} ▸
                  </button>
                ) : (
                  <>
                    <span className="browse__name">{n.name || n.address}</span> <span className="muted small">{n.address}</span>{' '}
                    {n.dataType ? <span className="muted small">{n.dataType}</span> : null}{' '}
                    <button type="button" className="btn btn--small" disabled={have.has(n.address)} aria-label={`Add ${n.name || n.address}`} onClick={() => onAdd(tagOfNode(n))}>
                      {have.has(n.address) ? 'Added' : 'Add'}
                    </button>
                  </>
                )}
              </li>
            ))}
          </ul>
        )
      ) : null}
    </div>
  );
}
