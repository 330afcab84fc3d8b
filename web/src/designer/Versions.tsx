// The published versions of a page: which one operators see, a look at any of them,
// the draft as another user would get it, rolling back to an earlier one (published
// again as a new version) and taking the page off the runtime.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useShell } from '../shell/context';
import { ErrorNotice, Notice, Spinner } from '../ui/controls';
import { Dialog } from '../ui/dialog';
import { designerApi } from './api';
import { UserPreview, VersionPreview } from './library/Preview';
import { formatIso } from '../format';

export function VersionsDialog({ pageId, onClose, onChanged }: { pageId: number; onClose(): void; onChanged(text: string): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const q = useQuery({ queryKey: ['designer-versions', pageId], queryFn: ({ signal }) => designerApi.versions(api, pageId, signal) });
  const done = (text: string) => {
    void qc.invalidateQueries({ queryKey: ['designer-versions', pageId] });
    void qc.invalidateQueries({ queryKey: ['designer-pages'] });
    onChanged(text);
  };
  const rollback = useMutation({
    mutationFn: (v: number) => designerApi.rollback(api, pageId, v),
    onSuccess: (r, v) => done(`Version ${v} is published again as version ${r.version}.`),
  });
  const unpublish = useMutation({
    mutationFn: () => designerApi.unpublish(api, pageId),
    onSuccess: () => done('The page is taken off the runtime; its versions are kept.'),
  });
  const [showing, setShowing] = useState<number | 'user' | null>(null);
  const list = q.data ?? [];
  // One dialog at a time: the preview stands in for the list and closes back to it.
  if (showing === 'user') return <UserPreview pageId={pageId} onClose={() => setShowing(null)} />;
  if (showing !== null) return <VersionPreview pageId={pageId} version={showing} onClose={() => setShowing(null)} />;
  return (
    <Dialog title="Versions" onClose={onClose} wide>
      <ErrorNotice error={q.error ?? rollback.error ?? unpublish.error} />
      {q.isPending ? (
        <Spinner label="Loading versions…" />
      ) : list.length === 0 ? (
        <Notice kind="info">This page has not been published yet.</Notice>
      ) : (
        <table className="grid" aria-label="Versions">
          <thead>
            <tr>
              <th>Version</th>
              <th>Published</th>
              <th>By</th>
              <th>Note</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((v) => (
              <tr key={v.version}>
                <td>
                  {v.version}
                  {v.current ? ' (shown to operators)' : ''}
                </td>
                <td>{formatIso(v.publishedAt)}</td>
                <td>{v.publishedBy}</td>
                <td>{v.note}</td>
                <td className="col-actions">
                  <button type="button" className="btn btn--small" onClick={() => setShowing(v.version)}>
                    Preview
                  </button>
                  {v.current ? null : (
                    <button type="button" className="btn btn--small" disabled={rollback.isPending} onClick={() => rollback.mutate(v.version)}>
                      Publish this version again
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="form__actions">
        <button type="button" className="btn" onClick={() => setShowing('user')}>
          Preview the draft as a user
        </button>
        {list.some((v) => v.current) ? (
          <button type="button" className="btn btn--danger" disabled={unpublish.isPending} onClick={() => unpublish.mutate()}>
            Take off the runtime
          </button>
        ) : null}
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
