// Administrators: how each alarm priority sounds on operator screens, and the uploaded
// sound files.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useState, type FormEvent } from 'react';
import { alarmsApi, type AlarmAudio, type AlarmSound } from '../api/alarms';
import { ApiError, fieldErrors } from '../api/client';
import { priorityLabel } from './list';
import { AlarmPlayer } from './player';
import { ListTable, type Column } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SaveButton, SelectField, Spinner } from '../ui/controls';
import { useShell } from '../shell/context';

const BUILTIN = [
  ['siren', 'Siren'],
  ['klaxon', 'Klaxon'],
  ['beep', 'Beep'],
  ['chime', 'Chime'],
  ['bell', 'Bell'],
] as const;

const MODES = [
  ['continuous', 'Continuously'],
  ['repeat', 'Repeated'],
  ['once', 'Once'],
  ['off', 'Off'],
] as const;

export const MAX_SOUND_BYTES = 1048576;

// The file's bytes as standard Base64 with padding, as the upload takes them.
export function toBase64(bytes: Uint8Array): string {
  let bin = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

export function AlarmAudioSettings() {
  const { api } = useShell();
  const qc = useQueryClient();
  const audio = useQuery({ queryKey: ['alarm-audio'], queryFn: () => alarmsApi.getAudio(api) });
  const sounds = useQuery({ queryKey: ['alarm-sounds'], queryFn: () => alarmsApi.listSounds(api) });
  const [form, setForm] = useState<AlarmAudio | null>(null);
  const [saved, setSaved] = useState(false);
  const player = useMemo(() => new AlarmPlayer(), []);
  useEffect(() => () => player.stop(), [player]);
  useEffect(() => {
    if (audio.data && !form) setForm(structuredClone(audio.data));
  }, [audio.data, form]);

  const save = useMutation({
    mutationFn: (a: AlarmAudio) => alarmsApi.putAudio(api, a),
    onSuccess: (a) => {
      qc.setQueryData(['alarm-audio'], a);
      setForm(structuredClone(a));
      setSaved(true);
    },
  });
  const fe = fieldErrors(save.error);
  const general = save.error && Object.keys(fe).length === 0 ? (save.error as ApiError).message : null;

  if (!form) {
    return (
      <div className="page">
        <PageHead title="Alarm sounds" />
        {audio.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={audio.error} />}
      </div>
    );
  }
  const soundOptions = [...BUILTIN, ...(sounds.data ?? []).map((s) => [`custom:${s.id}`, s.name] as const)];
  const setPrio = (p: string, k: 'sound' | 'mode' | 'repeatSec', v: string) => {
    setSaved(false);
    setForm((f) => {
      if (!f) return f;
      const cur = f.priorities[p];
      return { ...f, priorities: { ...f.priorities, [p]: { ...cur, [k]: k === 'repeatSec' ? Number(v) : v } } };
    });
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate(form);
  };

  return (
    <div className="page">
      <PageHead title="Alarm sounds" meta="How operator screens sound active alarms" />
      <form className="card" onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        {saved ? <Notice kind="info">Saved. Open screens use the new sounds at once.</Notice> : null}
        <CheckField label="Sound alarms" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.target.checked })} />
        <div className="row">
          <Field label="Volume (%)" type="number" min={0} max={100} value={form.volume} onChange={(e) => setForm({ ...form, volume: Number(e.target.value) })} error={fe.volume} />
          <Field
            label="Silence by itself after (s)"
            type="number"
            min={0}
            max={3600}
            value={form.autoSilenceSec}
            onChange={(e) => setForm({ ...form, autoSilenceSec: Number(e.target.value) })}
            error={fe.autoSilenceSec}
            hint="0 keeps sounding until acknowledged or silenced"
          />
        </div>
        <table className="grid">
          <thead>
            <tr>
              <th scope="col">Priority</th>
              <th scope="col">Sound</th>
              <th scope="col">Plays</th>
              <th scope="col">Every (s)</th>
              <th scope="col">
                <span className="sr-only">Test</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {['1', '2', '3', '4'].map((p) => {
              const pa = form.priorities[p] ?? { sound: 'beep', mode: 'off', repeatSec: 2 };
              const path = `priorities.${p}`;
              return (
                <tr key={p}>
                  <th scope="row">
                    <span className={`prio prio--${p}`}>{priorityLabel(Number(p))}</span>
                  </th>
                  <td>
                    <SelectField label={`Sound of ${priorityLabel(Number(p))}`} value={pa.sound} onChange={(e) => setPrio(p, 'sound', e.target.value)} options={soundOptions} error={fe[`${path}.sound`] ?? fe[path]} />
                  </td>
                  <td>
                    <SelectField label={`Plays (${priorityLabel(Number(p))})`} value={pa.mode} onChange={(e) => setPrio(p, 'mode', e.target.value)} options={MODES} error={fe[`${path}.mode`]} />
                  </td>
                  <td>
                    <Field label={`Every (${priorityLabel(Number(p))})`} type="number" min={1} max={600} disabled={pa.mode !== 'repeat'} value={pa.repeatSec} onChange={(e) => setPrio(p, 'repeatSec', e.target.value)} error={fe[`${path}.repeatSec`]} />
                  </td>
                  <td>
                    <button
                      type="button"
                      className="btn btn--small"
                      onClick={() => {
                        void player.unlock().then(() => player.play({ sound: pa.sound, priority: Number(p), volume: form.volume / 100 }));
                      }}
                    >
                      Test
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <div className="form__actions">
          <SaveButton pending={save.isPending} />
        </div>
      </form>
      <SoundFiles />
    </div>
  );
}

const SOUND_COLUMNS: Column<AlarmSound>[] = [
  { header: 'Name', cell: (s) => s.name },
  { header: 'Type', cell: (s) => s.mime },
  { header: 'Size', num: true, cell: (s) => `${Math.ceil(s.size / 1024)} KB` },
  { header: 'Uploaded by', cell: (s) => s.createdBy },
];

function SoundFiles() {
  const { api } = useShell();
  const qc = useQueryClient();
  const sounds = useQuery({ queryKey: ['alarm-sounds'], queryFn: () => alarmsApi.listSounds(api) });
  const [name, setName] = useState('');
  const [file, setFile] = useState<File | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const upload = useMutation({
    mutationFn: async () => {
      const bytes = new Uint8Array(await file!.arrayBuffer());
      return alarmsApi.uploadSound(api, name, toBase64(bytes));
    },
    onSuccess: () => {
      setName('');
      setFile(null);
      void qc.invalidateQueries({ queryKey: ['alarm-sounds'] });
    },
  });
  const del = useMutation({
    mutationFn: (id: number) => alarmsApi.deleteSound(api, id),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['alarm-sounds'] }),
  });
  const fe = fieldErrors(upload.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setLocalError(null);
    if (!file) return setLocalError('Choose a .wav, .mp3 or .ogg file');
    if (file.size > MAX_SOUND_BYTES) return setLocalError('A sound file can be at most 1 MB');
    upload.mutate();
  };
  return (
    <section className="card">
      <h3 className="card__title">Uploaded sounds</h3>
      <ErrorNotice error={sounds.error} />
      <ErrorNotice error={del.error} prefix="Deleting failed." />
      {sounds.data && sounds.data.length > 0 ? (
        <ListTable
          wrap={false}
          rows={sounds.data}
          rowKey={(s) => s.id}
          columns={SOUND_COLUMNS}
          actions={(s) => (
            <button type="button" className="btn btn--small btn--ghost" disabled={del.isPending} onClick={() => del.mutate(s.id)}>
              Delete
            </button>
          )}
        />
      ) : (
        <p className="muted">No sound uploaded yet.</p>
      )}
      <form className="row" onSubmit={submit} noValidate>
        <Field label="Name" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} error={fe.name} />
        <Field label="File" type="file" accept=".wav,.mp3,.ogg,audio/*" onChange={(e) => setFile(e.target.files?.[0] ?? null)} error={localError ?? fe.data} />
        <button type="submit" className="btn" disabled={upload.isPending}>
          Upload
        </button>
      </form>
      {upload.error && !fe.name && !fe.data ? <ErrorNotice error={upload.error} /> : null}
    </section>
  );
}
