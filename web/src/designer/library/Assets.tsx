// Uploaded images and 3D models that pages show, and page templates: saved from a page,
// listed beside the built-in ones, deleted.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useRef, useState, type ChangeEvent } from 'react';
import { ApiError } from '../../api/client';
import { useShell } from '../../shell/context';
import { ErrorNotice, Field, Notice, PageHead, SelectField } from '../../ui/controls';
import { Dialog } from '../../ui/dialog';
import { FormActions, ListView, type Column } from '../../ui/list';
import { designerApi, type PageSummary, type Template } from '../api';
import { libraryApi, type Asset } from './api';
import { StaticPage } from './Preview';

// The largest file the server takes (a 3D model); a bigger one is not read into memory.
export const MAX_FILE = 26_214_400;
const MODEL_EXT = /\.(glb|gltf|fbx|3ds|stl|dae|obj)$/i;
const MODEL_TOO_LARGE = '3D models can be at most 25 MB. Reduce the model in your CAD tool (fewer polygons, no hidden parts) and export again.';

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function isImage(a: Pick<Asset, 'mime'>): boolean {
  return /^image\/(png|jpeg|svg\+xml)$/.test(a.mime);
}

// Refused before reading: the server would refuse it with this sentence.
export function tooLarge(name: string, size: number): string | null {
  if (size <= MAX_FILE) return null;
  return MODEL_EXT.test(name) ? MODEL_TOO_LARGE : 'Images can be at most 2 MB.';
}

const ASSET_COLUMNS: Column<Asset>[] = [
  {
    header: null,
    // Drawn as an image element, so an SVG runs no script even if one were left.
    cell: (a) =>
      isImage(a) ? <img className="lib-thumb" src={`/api/v1/app/assets/${encodeURIComponent(a.publicId)}`} alt={a.filename} loading="lazy" /> : <span className="lib-badge">3D</span>,
  },
  { header: 'File', cell: (a) => a.filename },
  { header: 'Kind', cell: (a) => (isImage(a) ? 'Image' : '3D model') },
  { header: 'Size', className: 'num', cell: (a) => formatSize(a.size) },
  { header: 'Id', className: 'mono', cell: (a) => a.publicId },
];

export function AssetList() {
  const { api } = useShell();
  const qc = useQueryClient();
  const q = useQuery({ queryKey: ['library-assets'], queryFn: ({ signal }) => libraryApi.assets(api, signal) });
  const input = useRef<HTMLInputElement>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [done, setDone] = useState('');
  const [deleting, setDeleting] = useState<Asset | null>(null);
  const [viewing, setViewing] = useState<Asset | null>(null);
  const upload = useMutation({
    mutationFn: async (f: File) => libraryApi.upload(api, f.name, new Uint8Array(await f.arrayBuffer())),
    onSuccess: (a) => {
      setDone(`${a.filename} uploaded.`);
      void qc.invalidateQueries({ queryKey: ['library-assets'] });
    },
  });
  const pick = (e: ChangeEvent<HTMLInputElement>) => {
    const f = e.target.files?.[0];
    e.target.value = '';
    setDone('');
    upload.reset();
    if (!f) return;
    const big = tooLarge(f.name, f.size);
    setRefusal(big);
    if (!big) upload.mutate(f);
  };
  return (
    <div>
      <PageHead title="Images and 3D models" meta="PNG, JPEG and SVG images up to 2 MB; GLB, OBJ, STL, COLLADA, 3DS and FBX models up to 25 MB. SVG files are cleaned of scripts and links when uploaded.">
        <input ref={input} type="file" hidden aria-label="File to upload" onChange={pick} />
        <button type="button" className="btn btn--primary" disabled={upload.isPending} onClick={() => input.current?.click()}>
          {upload.isPending ? 'Uploading…' : 'Upload'}
        </button>
      </PageHead>
      {refusal ? <Notice kind="error">{refusal}</Notice> : null}
      <ErrorNotice error={upload.error} prefix="Not uploaded:" />
      {done ? <Notice kind="info">{done}</Notice> : null}
      <ListView
        query={q}
        loading="Loading files…"
        empty={<Notice kind="info">No files uploaded yet.</Notice>}
        label="Files"
        wrap={false}
        columns={ASSET_COLUMNS}
        rowKey={(a) => a.id}
        actions={(a) => (
          <>
            {isImage(a) ? null : (
              <button type="button" className="btn btn--small" onClick={() => setViewing(a)}>
                View
              </button>
            )}
            <button type="button" className="btn btn--small btn--danger" onClick={() => setDeleting(a)}>
              Delete
            </button>
          </>
        )}
      />
      {deleting ? <DeleteAsset asset={deleting} onClose={() => setDeleting(null)} /> : null}
      {viewing ? <ModelPreview asset={viewing} onClose={() => setViewing(null)} /> : null}
    </div>
  );
}

// A model shown by the runtime's own 3D scene, as a page would show it.
function ModelPreview({ asset, onClose }: { asset: Asset; onClose(): void }) {
  const components = [
    {
      id: 'model',
      type: 'display.scene3d',
      x: 0,
      y: 0,
      w: 800,
      h: 450,
      props: { scene: { objects: [{ id: 'm', kind: 'model', asset: asset.publicId, name: asset.filename }] }, controls: true, floor: true },
    },
  ];
  return (
    <Dialog title={asset.filename} onClose={onClose} wide>
      <StaticPage canvas={{ width: 800, height: 450, scaleMode: 'fit' }} components={components} label={`Model ${asset.filename}`} />
      <FormActions onCancel={onClose} cancelLabel="Close" framedCancel />
    </Dialog>
  );
}

function DeleteAsset({ asset, onClose }: { asset: Asset; onClose(): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const del = useMutation({
    mutationFn: () => libraryApi.deleteAsset(api, asset.id),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['library-assets'] });
      onClose();
    },
  });
  return (
    <Dialog title={`Delete ${asset.filename}?`} onClose={onClose}>
      <ErrorNotice error={del.error} />
      <p>Pages that show it keep their reference and show nothing in its place.</p>
      <FormActions onCancel={onClose} framedCancel label="Delete" pending={del.isPending} kind="danger" onClick={() => del.mutate()} />
    </Dialog>
  );
}

const KIND_TEXT: Record<string, string> = { page: 'Screen', popup: 'Popup', header: 'Header', sidebar: 'Sidebar' };

const TEMPLATE_COLUMNS: Column<Template>[] = [
  {
    header: 'Name',
    cell: (t) => (
      <>
        {t.name}
        {t.builtIn ? <span className="lib-badge">Built-in</span> : null}
      </>
    ),
  },
  { header: 'For', cell: (t) => KIND_TEXT[t.kind] ?? t.kind },
  { header: 'Description', cell: (t) => t.description },
  { header: 'Saved by', cell: (t) => t.createdBy ?? '' },
];

export function TemplateList() {
  const { api } = useShell();
  const qc = useQueryClient();
  const q = useQuery({ queryKey: ['designer-templates'], queryFn: ({ signal }) => designerApi.templates(api, signal) });
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState<Template | null>(null);
  const del = useMutation({
    mutationFn: (t: Template) => libraryApi.deleteTemplate(api, t.id),
    onSuccess: () => {
      setDeleting(null);
      void qc.invalidateQueries({ queryKey: ['designer-templates'] });
    },
  });
  return (
    <div>
      <PageHead title="Templates" meta="Page skeletons a new page can start from.">
        <button type="button" className="btn btn--primary" onClick={() => setSaving(true)}>
          Save a page as template
        </button>
      </PageHead>
      <ListView
        query={q}
        loading="Loading templates…"
        label="Templates"
        wrap={false}
        columns={TEMPLATE_COLUMNS}
        rowKey={(t) => t.id}
        actions={(t) =>
          t.builtIn ? null : (
            <button type="button" className="btn btn--small btn--danger" onClick={() => setDeleting(t)}>
              Delete
            </button>
          )
        }
      />
      {saving ? <SaveTemplateDialog onClose={() => setSaving(false)} /> : null}
      {deleting ? (
        <Dialog title={`Delete the template ${deleting.name}?`} onClose={() => setDeleting(null)}>
          <ErrorNotice error={del.error} />
          <p>Pages made from it stay as they are.</p>
          <FormActions onCancel={() => setDeleting(null)} framedCancel label="Delete" pending={del.isPending} kind="danger" onClick={() => del.mutate(deleting)} />
        </Dialog>
      ) : null}
    </div>
  );
}

// The draft's canvas, parameters and components become a template of the page's kind.
export function SaveTemplateDialog({ page, onClose }: { page?: PageSummary; onClose(): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const pages = useQuery({ queryKey: ['designer-pages'], queryFn: ({ signal }) => designerApi.pages(api, signal), enabled: !page });
  const [pageId, setPageId] = useState(page ? String(page.id) : '');
  const [name, setName] = useState(page ? page.name : '');
  const [description, setDescription] = useState('');
  const [saved, setSaved] = useState<Template | null>(null);
  const save = useMutation({
    mutationFn: () => libraryApi.saveTemplate(api, Number(pageId), name, description),
    onSuccess: (t) => {
      setSaved(t);
      void qc.invalidateQueries({ queryKey: ['designer-templates'] });
    },
  });
  const err = save.error instanceof ApiError && save.error.field === 'name' ? save.error.message : undefined;
  return (
    <Dialog title={page ? `Save ${page.name} as template` : 'Save a page as template'} onClose={onClose}>
      {saved ? (
        <>
          <Notice kind="info">The template {saved.name} is saved. New pages of its kind can start from it.</Notice>
          <FormActions label="Close" onClick={onClose} />
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            save.mutate();
          }}
        >
          {save.error && !err ? <ErrorNotice error={save.error} /> : null}
          {page ? null : (
            <SelectField
              label="Page"
              value={pageId}
              onChange={(e) => setPageId(e.target.value)}
              options={[['', 'Choose a page'], ...(pages.data ?? []).map((p): [string, string] => [String(p.id), p.name])]}
            />
          )}
          <Field label="Template name" value={name} onChange={(e) => setName(e.target.value)} error={err} />
          <Field label="Description" value={description} onChange={(e) => setDescription(e.target.value)} />
          <FormActions onCancel={onClose} framedCancel label="Save template" pending={save.isPending} disabled={pageId === ''} />
        </form>
      )}
    </Dialog>
  );
}
