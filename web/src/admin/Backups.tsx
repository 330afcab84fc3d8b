// Administrators: the daily database backup (schedule, folder, how many to keep), a
// backup now, the list with sizes and the last result, each dump's download, and the
// restore: the server restores from its command line, so the screen names what a
// restore replaces and gives the exact command after the confirmations.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { adminApi, type Backup, type BackupSettings, type BackupStatus } from '../api/admin';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { ListTable } from '../ui/list';
import { CheckField, ErrorNotice, Field, FormError, Notice, PageHead, Spinner } from '../ui/controls';
import { bytesText, DownloadButton, when } from '../production/ui';

export function Backups() {
  const { api } = useShell();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['backups'], queryFn: () => adminApi.backups(api), refetchInterval: (q) => (q.state.data?.status.running ? 2000 : 30_000) });
  const [restoring, setRestoring] = useState<Backup | null>(null);
  const now = useMutation({
    mutationFn: () => adminApi.backupNow(api),
    onMutate: () => qc.setQueryData(['backups'], (d: { backups: Backup[]; status: BackupStatus } | undefined) => (d ? { ...d, status: { ...d.status, running: true } } : d)),
    onSettled: () => void qc.invalidateQueries({ queryKey: ['backups'] }),
  });
  const st = list.data?.status;
  return (
    <div className="page">
      <PageHead title="Backups" meta="The server's database, once a day, with its configuration and audit anchor">
        <button type="button" className="btn btn--primary" disabled={now.isPending || st?.running} onClick={() => now.mutate()}>
          {now.isPending || st?.running ? 'Backing up…' : 'Back up now'}
        </button>
      </PageHead>
      <ErrorNotice error={list.error} />
      <ErrorNotice error={now.error} />
      {now.isPending || st?.running ? (
        <div className="progress" role="progressbar" aria-label="Backup running" aria-busy="true">
          <div className="progress__bar" style={{ width: '100%' }} />
        </div>
      ) : null}
      {now.data ? (
        <Notice kind="info">
          Backup {now.data.name} made ({bytesText(now.data.size)}), and read back.
        </Notice>
      ) : null}
      {st ? (
        <section className="card" aria-labelledby="bk-status">
          <h3 className="card__title" id="bk-status">
            Last result
          </h3>
          <dl className="pkv">
            <dt>Last good backup</dt>
            <dd>{when(st.lastOk)}</dd>
            <dt>Last try</dt>
            <dd>{when(st.lastTry)}</dd>
            {st.lastError ? (
              <>
                <dt>Failed with</dt>
                <dd className="bad">{st.lastError}</dd>
              </>
            ) : null}
            <dt>Folder</dt>
            <dd className="mono">{st.dir}</dd>
            <dt>pg_dump</dt>
            <dd className="mono">{st.pgDump || 'not found'}</dd>
          </dl>
        </section>
      ) : null}
      {st ? <SettingsForm start={st.settings} /> : null}
      {list.isPending ? <Spinner label="Loading…" /> : null}
      {list.data ? (
        <ListTable
          label="Backups"
          rows={list.data.backups}
          rowKey={(b) => b.name}
          rowData={(b) => ({ 'data-backup': b.name })}
          emptyText="No backups yet."
          columns={[
            { header: 'Backup', className: 'mono', cell: (b) => b.name },
            { header: 'Made', cell: (b) => when(b.created) },
            { header: 'Size', num: true, cell: (b) => bytesText(b.size) },
            { header: 'Holds', cell: (b) => b.files.join(', ') },
            {
              header: <span className="sr-only">Actions</span>,
              className: 'prow-actions',
              cell: (b) => (
                <>
                  <DownloadButton api={api} label={`Download ${b.name}`} fetch={(a) => adminApi.backupFile(a, b.name)} />
                  <button type="button" className="btn btn--small" onClick={() => setRestoring(b)}>
                    Restore {b.name}…
                  </button>
                </>
              ),
            },
          ]}
        />
      ) : null}
      {restoring && st ? <RestoreDialog backup={restoring} dir={st.dir} onClose={() => setRestoring(null)} /> : null}
    </div>
  );
}

function SettingsForm({ start }: { start: BackupSettings }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [s, setS] = useState(start);
  const save = useMutation({ mutationFn: () => adminApi.putBackupSettings(api, s), onSuccess: () => void qc.invalidateQueries({ queryKey: ['backups'] }) });
  const fe = fieldErrors(save.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  return (
    <form className="card" onSubmit={submit} noValidate aria-label="Backup schedule">
      <h3 className="card__title">Schedule</h3>
      {save.isSuccess ? <Notice kind="info">Saved.</Notice> : null}
      <FormError error={save.error} />
      <div className="row">
        <CheckField label="Back up every day" checked={s.enabled} onChange={(e) => setS({ ...s, enabled: e.target.checked })} />
        <Field label="At (hh:mm, local time)" value={s.time} onChange={(e) => setS({ ...s, time: e.target.value })} error={fe.time} />
        <Field label="Keep the newest" type="number" value={s.keep} onChange={(e) => setS({ ...s, keep: Number(e.target.value) })} error={fe.keep} />
      </div>
      <div className="row">
        <Field label="Folder (empty: backups in the home folder)" value={s.dir} onChange={(e) => setS({ ...s, dir: e.target.value })} error={fe.dir} />
        <CheckField label="Also keep a copy in the archive folder" checked={s.archive} onChange={(e) => setS({ ...s, archive: e.target.checked })} />
      </div>
      <div className="form__actions">
        <button type="submit" className="btn" disabled={save.isPending}>
          Save schedule
        </button>
      </div>
    </form>
  );
}

// Two confirmations: what a restore replaces, then the backup's name typed; then the
// command to run on the server's computer.
function RestoreDialog({ backup, dir, onClose }: { backup: Backup; dir: string; onClose: () => void }) {
  const [understood, setUnderstood] = useState(false);
  const [typed, setTyped] = useState('');
  const [shown, setShown] = useState(false);
  const folder = `${dir.replace(/\/+$/, '')}/${backup.name}`;
  const command = `systemctl stop tolvane\ntolvane restore --yes '${folder.replace(/'/g, "'\\''")}'\nsystemctl start tolvane`;
  return (
    <Dialog title={`Restore ${backup.name}`} onClose={onClose} wide>
      <Notice kind="warning">
        A restore replaces the whole database with the backup of {when(backup.created)}: every machine, tag, logged value, alarm, user, screen and record made since then is lost. The audit
        anchor file is put back with it; config.yaml is not restored.
      </Notice>
      <p>It runs in one transaction: it either replaces the database or changes nothing. The server must be stopped while it runs; it brings an older schema up to date when it starts again.</p>
      {!shown ? (
        <>
          <CheckField label="I understand that everything since this backup is replaced" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
          <Field label="Type the backup's name to confirm" value={typed} onChange={(e) => setTyped(e.target.value)} />
          <div className="form__actions">
            <button type="button" className="btn" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="btn btn--danger" disabled={!understood || typed.trim() !== backup.name} onClick={() => setShown(true)}>
              Show the restore command
            </button>
          </div>
        </>
      ) : (
        <>
          <p>Run these on the server's computer as its administrator:</p>
          <pre className="pjson" aria-label="Restore command">
            {command}
          </pre>
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => void navigator.clipboard?.writeText(command)}>
              Copy
            </button>
            <button type="button" className="btn btn--primary" onClick={onClose}>
              Close
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
