// The mock server's designer library routes under /admin: symbols with drafts under a
// revision, publishing, usages and republishing; the operator menu with its preview;
// page grants; kiosk rotations; templates; assets with the upload checks and the
// per-user upload limit; tag usages and find-and-replace; project export and import
// with its preview; version documents and the draft preview as another user. Pages are
// the designer mock's own (its state is passed in).
import { answerRoute } from './mock-routes.mjs';

const MAX_DEPTH = 16;
const IMAGE_MAX = 2 * 1024 * 1024;
const MODEL_MAX = 25 * 1024 * 1024;
const UPLOAD_BODY = 34_956_629;
const IMPORT_BODY = 100_663_296;
const MODEL_EXT = /\.(glb|gltf|fbx|3ds|stl|dae|obj)$/i;
const MODEL_SENTENCE =
  'The 3D model could not be read. Use GLB (binary glTF), OBJ, STL, COLLADA (.dae), 3DS or FBX; from AutoCAD (.dwg) export OBJ, STL or FBX first.';
const ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const VIEWS = new Set(['alarms/active', 'alarms/historical', 'alarms/log', 'alarms/analytics', 'faults/active', 'faults/statistics', 'faults/log', 'faults/analytics', 'logbook/list', 'maintenance/list', 'reports/list', 'energy/dashboard']);

const BUILTIN_TEMPLATES = [
  { id: -1, name: 'Line overview', description: 'A row of machine tiles.', kind: 'page', builtIn: true },
  { id: -2, name: 'Machine detail', description: 'A title, a status lamp and three values.', kind: 'page', builtIn: true },
  { id: -3, name: 'Faceplate popup', description: 'A title and a close button.', kind: 'popup', builtIn: true },
  { id: -4, name: 'Standard header', description: 'Logo, title, alarm counts and the user menu.', kind: 'header', builtIn: true },
  { id: -5, name: 'Standard sidebar', description: 'The navigation menu.', kind: 'sidebar', builtIn: true },
];

function publicId(prefix) {
  let s = '';
  for (let i = 0; i < 10; i++) s += ALPHABET[Math.floor(Math.random() * ALPHABET.length)];
  return `${prefix}_${s}`;
}

const machineParam = [{ name: 'machine', type: 'machine', label: 'Machine' }];
const builtinSymbol = (id, name, width, height, components) => ({ schemaVersion: 1, id, name, category: 'Built-in', width, height, parameters: machineParam, components });

// Every component of a document, depth first, with a bound on nesting.
function* walk(list, depth = 0) {
  if (!Array.isArray(list) || depth > MAX_DEPTH) return;
  for (const c of list) {
    if (!c || typeof c !== 'object') continue;
    yield c;
    yield* walk(c.children, depth + 1);
  }
}

// Standard Base64 with padding, strictly; null when it is not.
function decodeBase64(s) {
  if (typeof s !== 'string' || s.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(s)) return null;
  return Buffer.from(s, 'base64');
}

// What the page service's upload check would make of a file: the stored name, media
// type and bytes, or the refusal.
export function checkUpload(filename, bytes, E) {
  const name = String(filename ?? '').replace(/\\/g, '/').split('/').pop().slice(0, 200);
  if (bytes.length === 0) throw E(422, 'VALIDATION_FAILED', 'The file is empty.', 'data');
  const isPng = bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  const isJpeg = bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
  const head = bytes.subarray(0, 512).toString('utf8').trimStart();
  const isSvg = /\.svg$/i.test(name) || /^(<\?xml[^>]*>\s*)?<svg[\s>]/i.test(head);
  if (MODEL_EXT.test(name)) {
    if (bytes.length > MODEL_MAX) throw E(413, 'PAYLOAD_TOO_LARGE', '3D models can be at most 25 MB. Reduce the model in your CAD tool (fewer polygons, no hidden parts) and export again.');
    const glb = bytes.subarray(0, 4).toString('latin1') === 'glTF';
    if (/\.glb$/i.test(name) && !glb) throw E(415, 'UNSUPPORTED_MEDIA_TYPE', MODEL_SENTENCE);
    return { name, mime: /\.glb$/i.test(name) ? 'model/gltf-binary' : 'application/octet-stream', bytes };
  }
  if (!isPng && !isJpeg && !isSvg) throw E(415, 'UNSUPPORTED_MEDIA_TYPE', 'Upload a PNG, JPEG or SVG image.');
  if (bytes.length > IMAGE_MAX) throw E(413, 'PAYLOAD_TOO_LARGE', 'Images can be at most 2 MB.');
  if (isSvg) {
    const text = bytes.toString('utf8');
    if (!/<svg[\s>]/i.test(text)) throw E(422, 'VALIDATION_FAILED', 'The SVG file could not be read: no svg element');
    // A stand-in for the server's cleaning: no scripts, no event handlers, no script links.
    const clean = text
      .replace(/<script[\s\S]*?<\/script\s*>/gi, '')
      .replace(/<script[^>]*\/>/gi, '')
      .replace(/\son[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, '')
      .replace(/(href\s*=\s*)("|')\s*javascript:[^"']*\2/gi, '$1$2#$2');
    return { name, mime: 'image/svg+xml', bytes: Buffer.from(clean) };
  }
  return { name, mime: isPng ? 'image/png' : 'image/jpeg', bytes };
}

export function makeLibrary({ state, designer, HttpError, readJSON, sendJSON, requireAuth }) {
  const E = (status, code, message, field, details) => {
    const e = new HttpError(status, code, message, field);
    if (details !== undefined) e.details = details;
    return e;
  };
  const now = () => new Date().toISOString();
  const lib = {
    symbols: [],
    nextSymbol: 1,
    nav: [],
    grants: new Map(), // page id -> [{ userId, level }]
    rotations: new Map(), // user id -> [{ pageId, seconds }]
    templates: [],
    nextTemplate: 1,
    assets: [],
    nextAsset: 1,
    uploads: new Map(), // user id -> start times
    importing: false,
  };

  const admin = (req, res, url, p) => {
    const su = requireAuth(req, res, url, p);
    if (su.user.role !== 'admin') throw E(403, 'FORBIDDEN', 'Only an administrator can do this.');
    return su.user;
  };
  const pages = () => designer.pages;
  const findPage = (id) => {
    const pg = pages().find((x) => x.id === Number(id));
    if (!pg) throw E(404, 'NOT_FOUND', 'Page not found.');
    return pg;
  };
  const publishedDoc = (pg) => (pg.published ? pg.versions[pg.published - 1].doc : null);

  // --- Symbols

  const addSymbol = ({ publicId: pid, name, category, builtIn = false, doc }) => {
    const s = { id: lib.nextSymbol++, publicId: pid, name, category, builtIn, draft: { ...doc, id: pid, name }, draftRev: 1, versions: [{ ...doc, id: pid, name }], updatedAt: now() };
    lib.symbols.push(s);
    return s;
  };
  addSymbol({
    publicId: 'sym_bMotorFaceplate',
    name: 'Motor faceplate',
    category: 'Built-in',
    builtIn: true,
    doc: builtinSymbol('sym_bMotorFaceplate', 'Motor faceplate', 320, 168, [
      { id: 'title', type: 'basic.text', x: 8, y: 8, w: 304, h: 28, props: { text: 'Motor' } },
      { id: 'motor', type: 'display.motor', x: 8, y: 44, w: 96, h: 96 },
    ]),
  });
  addSymbol({
    publicId: 'sym_bTankValves',
    name: 'Tank with valves',
    category: 'Built-in',
    builtIn: true,
    doc: builtinSymbol('sym_bTankValves', 'Tank with valves', 360, 280, [{ id: 'tank', type: 'display.tank', x: 120, y: 40, w: 120, h: 200 }]),
  });
  addSymbol({
    publicId: 'sym_bMachineCard',
    name: 'Machine status card',
    category: 'Built-in',
    builtIn: true,
    doc: builtinSymbol('sym_bMachineCard', 'Machine status card', 280, 150, [{ id: 'title', type: 'basic.text', x: 8, y: 8, w: 264, h: 28, props: { text: 'Machine' } }]),
  });

  const symbolView = (s, full) => {
    const out = {
      id: s.id,
      publicId: s.publicId,
      name: s.name,
      category: s.category,
      builtIn: s.builtIn,
      currentVersion: s.versions.length || null,
      draftRev: s.draftRev,
      updatedAt: s.updatedAt,
    };
    if (full) {
      out.draft = s.draft;
      if (s.versions.length) out.published = s.versions[s.versions.length - 1];
    }
    return out;
  };
  const findSymbol = (id) => {
    const s = lib.symbols.find((x) => x.id === Number(id));
    if (!s) throw E(404, 'NOT_FOUND', 'Symbol not found.');
    return s;
  };
  const nameTaken = (name, except) => lib.symbols.some((x) => x !== except && x.name.toLowerCase() === String(name).toLowerCase());
  const checkSymbolDoc = (doc) => {
    const issues = [];
    if (!doc || typeof doc !== 'object' || doc.schemaVersion !== 1) issues.push({ severity: 'error', code: 'SCHEMA', message: 'The symbol document is not valid.' });
    else {
      const name = String(doc.name ?? '').trim();
      if (name === '' || name.length > 100) issues.push({ severity: 'error', code: 'SCHEMA', path: 'name', message: 'Enter a name of up to 100 characters.' });
      if (!(doc.width >= 8 && doc.width <= 4000 && doc.height >= 8 && doc.height <= 4000)) issues.push({ severity: 'error', code: 'SCHEMA', path: 'width', message: 'A symbol is 8 to 4000 pixels wide and high.' });
    }
    return issues;
  };
  const instancesOf = (doc, pid) => [...walk(doc?.components)].filter((c) => c.type === 'symbol' && c.symbolId === pid);
  const usagesOf = (s) =>
    pages()
      .map((pg) => {
        const pub = publishedDoc(pg);
        const inDraft = instancesOf(pg.draft, s.publicId);
        const inPub = instancesOf(pub, s.publicId);
        if (inDraft.length === 0 && inPub.length === 0) return null;
        const publishedWith = inPub.reduce((m, c) => Math.max(m, Number(c.symbolVersion) || 0), 0);
        return {
          pageId: pg.id,
          publicId: pg.publicId,
          name: pg.draft.name,
          publishedWith,
          outdated: inPub.length > 0 && publishedWith < s.versions.length,
          instances: Math.max(inDraft.length, inPub.length),
          unpublishedChanges: !!pub && JSON.stringify(pub) !== JSON.stringify(pg.draft),
        };
      })
      .filter(Boolean)
      .sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));

  // --- Menu

  const flatPages = (items, out = [], depth = 1) => {
    for (const it of items) {
      if (it.kind === 'page') out.push(it);
      if (depth < 4) flatPages(it.children ?? [], out, depth + 1);
    }
    return out;
  };
  const syncMenuRefs = () => {
    designer.menu = flatPages(lib.nav)
      .map((it) => ({ label: it.label, pageId: pages().find((p) => p.publicId === it.pageId)?.id }))
      .filter((m) => m.pageId !== undefined);
  };
  const checkNav = (list, path, depth) => {
    if (!Array.isArray(list)) throw E(400, 'BAD_REQUEST', `Wrong type for ${path}`, path);
    if (depth > 3 && list.length > 0) throw E(422, 'VALIDATION_FAILED', 'Folders can be nested at most 3 deep.', path);
    return list.map((it, i) => {
      const at = `${path}[${i}]`;
      const label = String(it?.label ?? '');
      const kids = it?.children ?? [];
      if (Buffer.byteLength(label) > 100) throw E(422, 'VALIDATION_FAILED', 'Label up to 100 characters and a known icon.', at);
      const out = { kind: it.kind, label, icon: String(it.icon ?? '') };
      if (it.kind === 'page') {
        if (!pages().some((p) => p.kind === 'page' && p.publicId === it.pageId)) throw E(422, 'VALIDATION_FAILED', 'The page does not exist (popups cannot be in the menu).', `${at}.pageId`);
        if (kids.length) throw E(422, 'VALIDATION_FAILED', 'A page link cannot have children.', at);
        out.pageId = it.pageId;
        if (it.params && Object.keys(it.params).length) out.params = it.params;
      } else if (it.kind === 'view') {
        if (!VIEWS.has(it.view)) throw E(422, 'VALIDATION_FAILED', 'Choose a built-in screen.', `${at}.view`);
        if (kids.length) throw E(422, 'VALIDATION_FAILED', 'A built-in screen cannot have children.', at);
        out.view = it.view;
      } else if (it.kind === 'folder') {
        if (label.trim() === '') throw E(422, 'VALIDATION_FAILED', 'A folder needs a name.', `${at}.label`);
        const children = checkNav(kids, `${at}.children`, depth + 1);
        if (children.length) out.children = children;
      } else if (it.kind === 'heading' || it.kind === 'divider') {
        if (it.kind === 'heading' && label.trim() === '') throw E(422, 'VALIDATION_FAILED', 'A heading needs a text.', `${at}.label`);
        if (kids.length) throw E(422, 'VALIDATION_FAILED', 'Headings and dividers cannot have children.', at);
      } else throw E(422, 'VALIDATION_FAILED', 'Kind must be folder, page, view, heading or divider.', `${at}.kind`);
      return out;
    });
  };

  // A stand-in for the access view: the user's level on a published page.
  const levelOf = (user, pg) => {
    if (!pg.published) return 'none';
    if (user.role === 'admin') return 'operate';
    const gs = lib.grants.get(pg.id) ?? [];
    const g = gs.find((x) => x.userId === user.id) ?? gs.find((x) => x.userId === null);
    return g ? g.level : 'none';
  };
  const navFor = (user) => {
    const listed = new Set();
    const conv = (items) =>
      items
        .map((it) => {
          if (it.kind === 'page') {
            const pg = pages().find((p) => p.publicId === it.pageId);
            const level = pg ? levelOf(user, pg) : 'none';
            if (level === 'none') return null;
            listed.add(pg.id);
            return { kind: 'page', label: it.label || pg.draft.name, icon: it.icon, pageId: pg.publicId, slug: pg.draft.slug, level };
          }
          if (it.kind === 'folder') {
            const children = conv(it.children ?? []);
            return children.length ? { kind: 'folder', label: it.label, icon: it.icon, children } : null;
          }
          if (it.kind === 'view') return { kind: 'page', label: it.label, icon: it.icon, slug: it.view };
          return { kind: it.kind, label: it.label, icon: it.icon };
        })
        .filter(Boolean);
    const items = conv(lib.nav);
    const others = pages()
      .filter((p) => p.kind === 'page' && !listed.has(p.id) && levelOf(user, p) !== 'none')
      .map((p) => ({ kind: 'page', label: p.draft.name, icon: '', pageId: p.publicId, slug: p.draft.slug, level: levelOf(user, p) }));
    if (others.length) items.push({ kind: 'folder', label: 'Other screens', icon: 'folder', children: others });
    return { items, home: null };
  };
  const userById = (raw) => {
    if (!/^-?\d+$/.test(String(raw ?? ''))) return null;
    return state.users.find((u) => u.id === Number(raw)) ?? undefined;
  };

  // --- Tag references

  const refsIn = (doc, target) => {
    const t = target.toLowerCase();
    const machine = !t.includes('.');
    const out = [];
    for (const c of walk(doc?.components)) {
      for (const [k, b] of Object.entries(c.bindings ?? {})) {
        const tag = String(b?.tag ?? '').toLowerCase();
        if (tag && (tag === t || (machine && tag.startsWith(`${t}.`)))) out.push({ componentId: c.id, path: `bindings.${k}.tag`, tag: b.tag });
      }
    }
    return out;
  };
  const renameIn = (doc, renames) => {
    let n = 0;
    const copy = structuredClone(doc);
    for (const c of walk(copy?.components)) {
      for (const b of Object.values(c.bindings ?? {})) {
        if (!b || typeof b.tag !== 'string' || !b.tag) continue;
        const low = b.tag.toLowerCase();
        for (const r of renames) {
          if (r.machine) {
            if (low.startsWith(`${String(r.from).toLowerCase()}.`)) {
              b.tag = `${r.to}${b.tag.slice(String(r.from).length)}`;
              n++;
              break;
            }
          } else if (low === String(r.from).toLowerCase()) {
            b.tag = r.to;
            n++;
            break;
          }
        }
      }
    }
    return { doc: copy, n };
  };

  // --- Project file: the mock writes project.json as the whole file.

  const projectOf = (withMachines) => ({
    format: 1,
    exportedAt: now(),
    appVersion: 'mock',
    site: 'Riverside',
    pages: pages().map((pg) => ({ publicId: pg.publicId, name: pg.draft.name, slug: pg.draft.slug, kind: pg.kind, icon: pg.draft.icon ?? '', draft: pg.draft, ...(pg.published ? { published: publishedDoc(pg) } : {}) })),
    symbols: lib.symbols.map((s) => ({ publicId: s.publicId, name: s.name, category: s.category, builtIn: s.builtIn, draft: s.draft, current: s.versions[s.versions.length - 1] })),
    navigation: lib.nav,
    assets: lib.assets.map((a) => ({ publicId: a.publicId, filename: a.filename, mime: a.mime, file: `assets/${a.publicId}` })),
    ...(withMachines ? { machines: [] } : {}),
  });
  const previewOf = (proj) => {
    const items = [];
    for (const a of proj.assets ?? []) {
      const here = lib.assets.some((x) => x.publicId === a.publicId);
      items.push({ key: `asset:${a.publicId}`, kind: 'asset', name: a.filename, status: here ? 'same' : 'new', choice: here ? 'skip' : 'create' });
    }
    for (const s of proj.symbols ?? []) {
      if (s.builtIn) continue;
      const here = lib.symbols.find((x) => x.publicId === s.publicId || x.name.toLowerCase() === String(s.name).toLowerCase());
      if (!here) items.push({ key: `symbol:${s.publicId}`, kind: 'symbol', name: s.name, status: 'new', choice: 'create' });
      else if (JSON.stringify(here.versions[here.versions.length - 1]) === JSON.stringify(s.current)) items.push({ key: `symbol:${s.publicId}`, kind: 'symbol', name: s.name, status: 'same', choice: 'skip' });
      else items.push({ key: `symbol:${s.publicId}`, kind: 'symbol', name: s.name, status: 'conflict', choice: 'skip', detail: 'A symbol with this id or name exists with different content.' });
    }
    for (const p of proj.pages ?? []) {
      const byId = pages().find((x) => x.publicId === p.publicId);
      const bySlug = pages().find((x) => x.draft.slug === p.slug);
      const key = `page:${p.publicId}`;
      if (byId && JSON.stringify(byId.draft) === JSON.stringify(p.draft)) items.push({ key, kind: p.kind, name: p.name, status: 'same', choice: 'skip' });
      else if (byId) items.push({ key, kind: p.kind, name: p.name, status: 'conflict', choice: 'skip', detail: 'This page exists here with different content.' });
      else if (bySlug) items.push({ key, kind: p.kind, name: p.name, status: 'conflict', choice: 'skip', detail: `Another page here uses the URL slug ${p.slug}.` });
      else items.push({ key, kind: p.kind, name: p.name, status: 'new', choice: 'create' });
    }
    if ((proj.navigation ?? []).length > 0)
      items.push(lib.nav.length === 0
        ? { key: 'navigation', kind: 'navigation', name: "Users' navigation menu", status: 'new', choice: 'overwrite' }
        : { key: 'navigation', kind: 'navigation', name: "Users' navigation menu", status: 'conflict', choice: 'skip', detail: 'This installation already has a menu.' });
    return items;
  };
  const readProject = (b) => {
    const bytes = decodeBase64(b.file);
    if (!bytes) throw E(422, 'VALIDATION_FAILED', 'The file must be base64', 'file');
    let proj;
    try {
      proj = JSON.parse(bytes.toString('utf8'));
    } catch {
      throw E(422, 'VALIDATION_FAILED', 'The file is not a project file.', 'file');
    }
    if (!proj || proj.format !== 1) throw E(422, 'VALIDATION_FAILED', 'The file is not a project file.', 'file');
    return proj;
  };

  const routes = [
    ['GET', /^\/admin\/symbols$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return [...lib.symbols]
        .sort((a, b) => Number(b.builtIn) - Number(a.builtIn) || a.category.localeCompare(b.category) || a.name.toLowerCase().localeCompare(b.name.toLowerCase()))
        .map((s) => symbolView(s, false));
    }],
    ['POST', /^\/admin\/symbols$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const doc = await readJSON(req);
      const issues = checkSymbolDoc(doc);
      if (issues.length) throw E(409, 'PUBLISH_BLOCKED', 'Fix the errors in the symbol first.', undefined, issues);
      if (nameTaken(doc.name)) throw E(409, 'NAME_TAKEN', 'A symbol with this name already exists.', 'name');
      const s = addSymbol({ publicId: publicId('sym'), name: String(doc.name).trim(), category: doc.category || 'custom', doc });
      return [201, symbolView(s, true)];
    }],
    ['GET', /^\/admin\/symbols\/(\d+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const s = findSymbol(m[1]);
      res.setHeader('ETag', `"${s.draftRev}"`);
      return symbolView(s, true);
    }],
    ['PUT', /^\/admin\/symbols\/(\d+)\/draft$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const raw = String(req.headers['if-match'] ?? '').replace(/^W\//, '').replace(/^"+|"+$/g, '');
      if (raw === '') throw E(428, 'PRECONDITION_REQUIRED', 'Send If-Match with the draft revision.');
      if (!/^[+-]?\d+$/.test(raw)) throw E(400, 'BAD_REQUEST', 'If-Match must be the draft revision.');
      const doc = await readJSON(req);
      const s = findSymbol(m[1]);
      if (s.builtIn) throw E(403, 'FORBIDDEN', 'Built-in symbols are read-only. Duplicate it to change it.');
      if (!doc || typeof doc !== 'object' || doc.id !== s.publicId) throw E(422, 'VALIDATION_FAILED', 'The document id does not match the symbol.');
      if (Number(raw) !== s.draftRev) throw E(409, 'VERSION_CONFLICT', 'The symbol was changed elsewhere. Reload it to continue.', undefined, { currentRev: s.draftRev });
      if (nameTaken(doc.name, s)) throw E(409, 'NAME_TAKEN', 'A symbol with this name already exists.', 'name');
      s.draft = doc;
      s.name = String(doc.name ?? s.name);
      s.draftRev += 1;
      s.updatedAt = now();
      res.setHeader('ETag', `"${s.draftRev}"`);
      return { draftRev: s.draftRev };
    }],
    ['POST', /^\/admin\/symbols\/(\d+)\/publish$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const s = findSymbol(m[1]);
      if (s.builtIn) throw E(403, 'FORBIDDEN', 'Built-in symbols are read-only.');
      const issues = checkSymbolDoc(s.draft);
      if (issues.length) throw E(409, 'PUBLISH_BLOCKED', 'Fix the errors before publishing.', undefined, issues);
      s.versions.push(structuredClone(s.draft));
      s.updatedAt = now();
      return { version: s.versions.length, issues: [] };
    }],
    ['GET', /^\/admin\/symbols\/(\d+)\/usages$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      return usagesOf(findSymbol(m[1]));
    }],
    ['POST', /^\/admin\/symbols\/(\d+)\/republish-usages$/, (req, res, url, p, m) => {
      const user = admin(req, res, url, p);
      const s = findSymbol(m[1]);
      const out = [];
      for (const u of usagesOf(s).filter((x) => x.outdated)) {
        const pg = findPage(u.pageId);
        const doc = structuredClone(publishedDoc(pg));
        for (const c of instancesOf(doc, s.publicId)) c.symbolVersion = s.versions.length;
        pg.versions.push({ doc, at: now(), by: user.username, note: 'Symbol update' });
        pg.published = pg.versions.length;
        out.push({ pageId: pg.id, name: pg.draft.name, ok: true, version: pg.published });
      }
      return out;
    }],
    ['POST', /^\/admin\/symbols\/(\d+)\/duplicate$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const b = Number(req.headers['content-length'] ?? 0) > 0 ? await readJSON(req) : {};
      const src = findSymbol(m[1]);
      const name = String(b.name ?? '').trim() || `${src.name} (copy)`;
      if (nameTaken(name)) throw E(409, 'NAME_TAKEN', 'A symbol with this name already exists.', 'name');
      const doc = structuredClone(src.versions[src.versions.length - 1] ?? src.draft);
      return [201, symbolView(addSymbol({ publicId: publicId('sym'), name, category: 'custom', doc: { ...doc, category: 'custom' } }), true)];
    }],
    ['DELETE', /^\/admin\/symbols\/(\d+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const s = findSymbol(m[1]);
      if (s.builtIn) throw E(403, 'FORBIDDEN', 'Built-in symbols cannot be deleted.');
      const used = usagesOf(s);
      if (used.length) throw E(409, 'REFERENCES_EXIST', 'Pages use this symbol. Remove it from them first.', undefined, used.map((u) => ({ kind: 'page', name: u.name })));
      lib.symbols = lib.symbols.filter((x) => x !== s);
      return null;
    }],
    ['GET', /^\/app\/symbols\/([^/]+)\/(\d+)$/, (req, res, url, p, m) => {
      requireAuth(req, res, url, p);
      const s = lib.symbols.find((x) => x.publicId === m[1]);
      const doc = s?.versions[Number(m[2]) - 1];
      if (!doc) throw E(404, 'NOT_FOUND', 'Not found');
      return doc;
    }],

    ['GET', /^\/admin\/navigation$/, (req, res, url, p) => (admin(req, res, url, p), lib.nav)],
    ['PUT', /^\/admin\/navigation$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      lib.nav = checkNav(b ?? [], 'items', 1);
      syncMenuRefs();
      return lib.nav;
    }],
    ['GET', /^\/admin\/navigation\/preview$/, (req, res, url, p) => {
      admin(req, res, url, p);
      const u = userById(url.searchParams.get('userId'));
      if (u === null) throw E(422, 'VALIDATION_FAILED', 'Choose a user', 'userId');
      if (!u) throw E(404, 'NOT_FOUND', 'Not found');
      return navFor(u);
    }],

    ['GET', /^\/admin\/pages\/(\d+)\/grants$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = findPage(m[1]);
      return (lib.grants.get(pg.id) ?? []).map((g) => ({ userId: g.userId, ...(g.userId !== null ? { username: state.users.find((u) => u.id === g.userId)?.username ?? '' } : {}), level: g.level }));
    }],
    ['PUT', /^\/admin\/pages\/(\d+)\/grants$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      const pg = findPage(m[1]);
      if (!Array.isArray(b)) throw E(400, 'BAD_REQUEST', 'The request body is not valid JSON');
      const seen = new Set();
      const list = b.map((g, i) => {
        if (g.level !== 'view' && g.level !== 'operate') throw E(422, 'VALIDATION_FAILED', 'Level must be view or operate.', `[${i}].level`);
        const uid = g.userId === null || g.userId === undefined ? null : Number(g.userId);
        if (seen.has(uid)) throw E(422, 'VALIDATION_FAILED', 'A user is listed twice.', `[${i}].userId`);
        seen.add(uid);
        if (uid !== null && !state.users.some((u) => u.id === uid)) throw E(422, 'VALIDATION_FAILED', 'The user does not exist.', `[${i}].userId`);
        return { userId: uid, level: g.level };
      });
      lib.grants.set(pg.id, list.sort((a, c) => (a.userId ?? -1) - (c.userId ?? -1)));
      return lib.grants.get(pg.id).map((g) => ({ userId: g.userId, ...(g.userId !== null ? { username: state.users.find((u) => u.id === g.userId)?.username ?? '' } : {}), level: g.level }));
    }],

    ['GET', /^\/admin\/users\/(\d+)\/kiosk-rotation$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      return (lib.rotations.get(Number(m[1])) ?? []).map((e) => ({ ...e, slug: pages().find((x) => x.publicId === e.pageId)?.draft.slug ?? '' }));
    }],
    ['PUT', /^\/admin\/users\/(\d+)\/kiosk-rotation$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const b = await readJSON(req);
      if (!Array.isArray(b)) throw E(400, 'BAD_REQUEST', 'The request body is not valid JSON');
      const seen = new Set();
      const list = b.map((e, i) => {
        const seconds = Number(e.seconds);
        if (!Number.isInteger(seconds) || seconds < 5 || seconds > 3600) throw E(422, 'VALIDATION_FAILED', 'Show each page for 5–3600 seconds.', `entries[${i}].seconds`);
        if (seen.has(e.pageId)) throw E(422, 'VALIDATION_FAILED', 'A page is listed twice.', `entries[${i}].pageId`);
        seen.add(e.pageId);
        if (!pages().some((x) => x.kind === 'page' && x.publicId === e.pageId)) throw E(422, 'VALIDATION_FAILED', 'The page does not exist.', `entries[${i}].pageId`);
        return { pageId: e.pageId, seconds };
      });
      lib.rotations.set(Number(m[1]), list);
      return b;
    }],

    ['GET', /^\/admin\/page-templates$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return [...BUILTIN_TEMPLATES, ...[...lib.templates].sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase())).map(({ document, ...t }) => t)];
    }],
    ['POST', /^\/admin\/page-templates$/, async (req, res, url, p) => {
      const user = admin(req, res, url, p);
      const b = await readJSON(req);
      const pg = findPage(b.pageId);
      const name = String(b.name ?? '').trim();
      if (name === '' || name.length > 100) throw E(422, 'VALIDATION_FAILED', 'Enter a name of up to 100 characters.', 'name');
      if ([...BUILTIN_TEMPLATES, ...lib.templates].some((t) => t.name.toLowerCase() === name.toLowerCase())) throw E(409, 'NAME_TAKEN', 'A template with this name already exists.', 'name');
      const t = { id: lib.nextTemplate++, name, description: String(b.description ?? '').trim(), kind: pg.kind, builtIn: false, createdBy: user.username, createdAt: now(), document: structuredClone(pg.draft) };
      lib.templates.push(t);
      const { document, ...out } = t;
      return [201, out];
    }],
    ['DELETE', /^\/admin\/page-templates\/([^/]+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      if (!/^[+-]?\d+$/.test(m[1])) throw E(422, 'VALIDATION_FAILED', 'Bad template id', 'id');
      const id = Number(m[1]);
      if (id < 0) throw E(403, 'FORBIDDEN', 'Built-in templates cannot be deleted.');
      if (!lib.templates.some((t) => t.id === id)) throw E(404, 'NOT_FOUND', 'Template not found.');
      lib.templates = lib.templates.filter((t) => t.id !== id);
      return null;
    }],

    ['GET', /^\/admin\/assets$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return [...lib.assets].reverse().map(({ bytes, ...a }) => a);
    }],
    ['POST', /^\/admin\/assets$/, async (req, res, url, p) => {
      const user = admin(req, res, url, p);
      const t = Date.now();
      const recent = (lib.uploads.get(user.id) ?? []).filter((x) => t - x < 60_000);
      lib.uploads.set(user.id, recent);
      if (recent.length >= 10) throw E(429, 'RATE_LIMITED', 'Too many uploads. Wait a minute and try again.');
      recent.push(t);
      if (Number(req.headers['content-length'] ?? 0) > UPLOAD_BODY) throw E(413, 'PAYLOAD_TOO_LARGE', 'The request body is too large');
      const b = await readJSON(req);
      const bytes = decodeBase64(b.data);
      if (!bytes) throw E(422, 'VALIDATION_FAILED', 'The file data must be base64', 'data');
      const c = checkUpload(b.filename, bytes, E);
      const a = { id: lib.nextAsset++, publicId: publicId('as'), filename: c.name, mime: c.mime, size: c.bytes.length, createdAt: now(), bytes: c.bytes };
      lib.assets.push(a);
      const { bytes: _b, ...out } = a;
      return [201, out];
    }],
    ['DELETE', /^\/admin\/assets\/(\d+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const a = lib.assets.find((x) => x.id === Number(m[1]));
      if (!a) throw E(404, 'NOT_FOUND', 'Image not found.');
      lib.assets = lib.assets.filter((x) => x !== a);
      return null;
    }],

    ['GET', /^\/admin\/tag-usages$/, (req, res, url, p) => {
      admin(req, res, url, p);
      const tag = (url.searchParams.get('tag') ?? '').trim();
      if (tag === '') throw E(422, 'VALIDATION_FAILED', 'Enter a tag path or machine name.');
      const out = [];
      for (const pg of pages()) {
        const d = refsIn(pg.draft, tag);
        const pub = refsIn(publishedDoc(pg), tag);
        if (d.length || pub.length) out.push({ kind: pg.kind, id: pg.id, publicId: pg.publicId, name: pg.draft.name, refs: d.length ? d : pub, templates: [], inDraft: d.length > 0, inPublished: pub.length > 0 });
      }
      for (const s of lib.symbols) {
        const d = refsIn(s.draft, tag);
        if (d.length) out.push({ kind: 'symbol', id: s.id, publicId: s.publicId, name: s.name, refs: d, templates: [], inDraft: true, inPublished: false });
      }
      return out;
    }],
    ['POST', /^\/admin\/tag-replace$/, async (req, res, url, p) => {
      const user = admin(req, res, url, p);
      const b = await readJSON(req);
      const renames = Array.isArray(b.renames) ? b.renames : [];
      if (renames.length === 0) throw E(422, 'VALIDATION_FAILED', 'Name at least one tag to replace.', 'renames');
      const only = Array.isArray(b.pageIds) && b.pageIds.length ? new Set(b.pageIds.map(Number)) : null;
      const out = [];
      for (const pg of pages()) {
        if (only && !only.has(pg.id)) continue;
        const d = renameIn(pg.draft, renames);
        const pub = publishedDoc(pg) ? renameIn(publishedDoc(pg), renames) : { n: 0 };
        const changes = Math.max(d.n, pub.n);
        if (changes === 0) continue;
        const lock = pg.lock && pg.lock.expires > Date.now() ? pg.lock : null;
        if (lock && lock.userId !== user.id) {
          out.push({ kind: pg.kind, id: pg.id, name: pg.draft.name, changes, skipped: `${lock.username} is editing it`, published: false });
          continue;
        }
        const r = { kind: pg.kind, id: pg.id, name: pg.draft.name, changes, published: false };
        if (!b.dryRun) {
          pg.draft = d.doc;
          pg.rev += 1;
          if (b.publish && pg.published) {
            pg.versions.push({ doc: structuredClone(pg.draft), at: now(), by: user.username, note: 'Tag rename' });
            pg.published = pg.versions.length;
            r.version = pg.published;
            r.published = true;
          }
        }
        out.push(r);
      }
      if (b.symbols) {
        for (const s of lib.symbols) {
          if (s.builtIn) continue;
          const d = renameIn(s.draft, renames);
          if (d.n === 0) continue;
          if (!b.dryRun) {
            s.draft = d.doc;
            s.draftRev += 1;
          }
          out.push({ kind: 'symbol', id: s.id, name: s.name, changes: d.n, published: false });
        }
      }
      return out;
    }],

    ['POST', /^\/admin\/export$/, async (req, res, url, p) => {
      admin(req, res, url, p);
      const b = Number(req.headers['content-length'] ?? 0) > 0 ? await readJSON(req) : {};
      const body = Buffer.from(`${JSON.stringify(projectOf(!!b.machines), null, 2)}\n`);
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Disposition': 'attachment; filename="tolvane-project-20261216-0930.zip"', 'Content-Length': body.length });
      res.end(body);
      return undefined;
    }],
    ['POST', /^\/admin\/import$/, async (req, res, url, p) => {
      const user = admin(req, res, url, p);
      if (lib.importing) throw E(409, 'SERVICE_BUSY', 'Another project import is running. Try again when it has finished.');
      lib.importing = true;
      try {
        if (Number(req.headers['content-length'] ?? 0) > IMPORT_BODY) throw E(413, 'PAYLOAD_TOO_LARGE', 'The request body is too large');
        const b = await readJSON(req);
        const proj = readProject(b);
        const items = previewOf(proj);
        if (!b.apply) return { items, exportedAt: proj.exportedAt, appVersion: proj.appVersion, site: proj.site };
        const choices = b.choices && typeof b.choices === 'object' ? b.choices : {};
        const eff = {};
        for (const it of items) {
          const c = it.key in choices ? choices[it.key] : it.choice;
          if (!['create', 'skip', 'overwrite', 'rename'].includes(c)) throw E(422, 'VALIDATION_FAILED', 'Choose create, skip, overwrite or rename.', it.key);
          eff[it.key] = it.status === 'new' && c !== 'skip' ? 'create' : c;
        }
        const result = { created: 0, updated: 0, skipped: 0, published: 0, warnings: [] };
        for (const s of proj.symbols ?? []) {
          const c = eff[`symbol:${s.publicId}`];
          if (s.builtIn || !c || c === 'skip') {
            result.skipped++;
            continue;
          }
          const here = lib.symbols.find((x) => x.publicId === s.publicId || x.name.toLowerCase() === String(s.name).toLowerCase());
          if (!here || c === 'rename') {
            addSymbol({ publicId: c === 'rename' ? publicId('sym') : s.publicId, name: c === 'rename' ? `${s.name} (imported)` : s.name, category: s.category ?? 'custom', doc: s.current ?? s.draft });
            result.created++;
          } else {
            here.draft = s.current ?? s.draft;
            here.versions.push(structuredClone(here.draft));
            result.updated++;
          }
        }
        for (const pp of proj.pages ?? []) {
          const c = eff[`page:${pp.publicId}`];
          if (!c || c === 'skip') {
            result.skipped++;
            continue;
          }
          const here = pages().find((x) => x.publicId === pp.publicId) ?? (c === 'overwrite' ? pages().find((x) => x.draft.slug === pp.slug) : undefined);
          if (here && c !== 'rename') {
            here.draft = { ...pp.draft, id: here.publicId };
            here.rev += 1;
            result.updated++;
          } else {
            const pid = c === 'rename' ? publicId(pp.kind === 'popup' ? 'pp' : 'pg') : pp.publicId;
            let slug = pp.slug;
            for (let n = 2; c === 'rename' && pages().some((x) => x.draft.slug === slug) && n < 1000; n++) slug = `${pp.slug}-${n}`.slice(-63);
            if (pages().some((x) => x.draft.slug === slug)) throw E(409, 'NAME_TAKEN', `page ${pp.name}: Another page already uses this URL slug.`, 'slug');
            designer.pages.push({ id: designer.nextId++, publicId: pid, kind: pp.kind, rev: 1, draft: { ...pp.draft, id: pid, slug, name: pp.name }, versions: [], published: null, lock: null, updatedAt: now(), updatedBy: user.username });
            result.created++;
            if (pp.published) {
              const pg = designer.pages[designer.pages.length - 1];
              pg.versions.push({ doc: { ...pp.published, id: pid, slug }, at: now(), by: user.username, note: 'Imported' });
              pg.published = 1;
              result.published++;
            }
          }
        }
        if (eff.navigation === 'overwrite' || eff.navigation === 'create') {
          try {
            lib.nav = checkNav(proj.navigation, 'items', 1);
            syncMenuRefs();
          } catch (e) {
            result.warnings.push(`Navigation not imported: ${e.message}`);
          }
        }
        return result;
      } finally {
        lib.importing = false;
      }
    }],

    ['GET', /^\/admin\/pages\/(\d+)\/versions\/([^/]+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = findPage(m[1]);
      const v = /^\d+$/.test(m[2]) ? pg.versions[Number(m[2]) - 1] : undefined;
      if (!v) throw E(404, 'NOT_FOUND', 'Version not found.');
      return v.doc;
    }],
    ['GET', /^\/admin\/pages\/(\d+)\/preview$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = findPage(m[1]);
      let level = 'operate';
      const raw = url.searchParams.get('asUser');
      if (raw) {
        const u = userById(raw);
        if (u === null) throw E(422, 'VALIDATION_FAILED', 'asUser must be a user id', 'asUser');
        if (!u) throw E(404, 'NOT_FOUND', 'Not found');
        level = levelOf(u, pg);
      }
      const symbols = {};
      for (const c of walk(pg.draft.components)) {
        const s = c.type === 'symbol' ? lib.symbols.find((x) => x.publicId === c.symbolId) : null;
        if (s && s.versions.length) symbols[`${s.publicId}@${c.symbolVersion ?? s.versions.length}`] = s.versions[(c.symbolVersion ?? s.versions.length) - 1] ?? s.versions[s.versions.length - 1];
      }
      return { id: pg.publicId, name: pg.draft.name, slug: pg.draft.slug, kind: pg.kind, icon: pg.draft.icon ?? '', version: 0, level, document: pg.draft, tagMap: {}, units: {}, limits: {}, symbols, machines: [], draft: true, draftRev: pg.rev };
    }],
    ['GET', /^\/app\/assets\/(as_[A-Za-z0-9]+)$/, (req, res, url, p, m) => {
      requireAuth(req, res, url, p);
      const a = lib.assets.find((x) => x.publicId === m[1]);
      if (!a) return false;
      res.writeHead(200, { 'Content-Type': a.mime, 'X-Content-Type-Options': 'nosniff', 'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; sandbox" });
      res.end(a.bytes);
      return undefined;
    }],
  ];

  // The menu starts with the designer's seeded entry.
  for (const m of designer.menu) {
    const pg = designer.pages.find((x) => x.id === m.pageId);
    if (pg) lib.nav.push({ kind: 'page', label: m.label, icon: '', pageId: pg.publicId });
  }

  const handle = (req, res, url, p) => answerRoute(routes, sendJSON, req, res, url, p);

  return { handle, state: lib };
}
