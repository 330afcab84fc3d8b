// The mock server's page designer routes under /admin: pages with drafts under a
// revision (ETag / If-Match), the edit lock per user and browser tab (X-Edit-Session)
// with takeover, validation with a small stand-in for the server's analysis (unknown
// tags, repeated component ids), publishing blocked by errors, duplication, references
// and deletion with confirmation, the built-in templates and the tag list.
import { answerRoute } from './mock-routes.mjs';

const LOCK_MS = 60_000;
const SESSION_RE = /^[A-Za-z0-9_-]{1,64}$/;
const SLUG_RE = /^[a-z0-9][a-z0-9-]{1,62}$/;
const ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const DOC_LIMIT = 5 * 1024 * 1024;

const KINDS = {
  page: { defW: 1920, defH: 1080, minW: 100, maxW: 7680, minH: 100, maxH: 4320 },
  popup: { defW: 640, defH: 400, minW: 100, maxW: 7680, minH: 100, maxH: 4320 },
  header: { defW: 1920, defH: 56, minW: 400, maxW: 7680, minH: 40, maxH: 200 },
  sidebar: { defW: 264, defH: 1080, minW: 60, maxW: 600, minH: 300, maxH: 4320 },
};

const TEMPLATES = [
  { id: -1, name: 'Machine overview', description: 'A title, a status lamp and three values.', kind: 'page', builtIn: true },
  { id: -2, name: 'Line overview', description: 'A row of machine tiles.', kind: 'page', builtIn: true },
  { id: -3, name: 'Details popup', description: 'A title and a close button.', kind: 'popup', builtIn: true },
  { id: -4, name: 'Header bar', description: 'Logo, title, alarm counts and the user menu.', kind: 'header', builtIn: true },
  { id: -5, name: 'Side menu', description: 'The navigation menu.', kind: 'sidebar', builtIn: true },
];

const TEMPLATE_COMPONENTS = {
  [-1]: [
    { id: 'title', type: 'basic.text', x: 24, y: 16, w: 600, h: 48, props: { text: 'Machine' } },
    { id: 'status', type: 'display.lamp', x: 24, y: 88, w: 48, h: 48 },
  ],
};

export function slugify(name) {
  let s = '';
  for (const ch of name.toLowerCase()) s += /[a-z0-9]/.test(ch) ? ch : s === '' || s.endsWith('-') ? '' : '-';
  s = s.replace(/^-+|-+$/g, '');
  if (s.length >= 64) s = s.slice(0, 63).replace(/^-+|-+$/g, '');
  return s.length < 2 ? `page-${s}` : s;
}

function publicId(prefix) {
  let s = '';
  for (let i = 0; i < 10; i++) s += ALPHABET[Math.floor(Math.random() * ALPHABET.length)];
  return `${prefix}_${s}`;
}

export function makeDesigner({ plant, HttpError, readJSON, sendJSON, requireAuth }) {
  const d = { pages: [], nextId: 1, menu: [] };
  const E = (status, code, message, field, details) => {
    const e = new HttpError(status, code, message, field);
    if (details !== undefined) e.details = details;
    return e;
  };
  const now = () => new Date().toISOString();

  const admin = (req, res, url, p) => {
    const su = requireAuth(req, res, url, p);
    if (su.user.role !== 'admin') throw E(403, 'FORBIDDEN', 'Only an administrator can do this.');
    const h = req.headers['x-edit-session'];
    return { user: su.user, session: typeof h === 'string' && SESSION_RE.test(h) ? h : '' };
  };

  const find = (id) => {
    const pg = d.pages.find((x) => x.id === Number(id));
    if (!pg) throw E(404, 'NOT_FOUND', 'Page not found.');
    return pg;
  };

  const lockHolder = (pg) => (pg.lock && pg.lock.expires > Date.now() ? pg.lock : null);

  const summary = (pg, withDraft) => {
    const held = lockHolder(pg);
    const out = {
      id: pg.id,
      publicId: pg.publicId,
      name: pg.draft.name,
      slug: pg.draft.slug,
      kind: pg.kind,
      icon: pg.draft.icon ?? '',
      publishedVersion: pg.published,
      publishedAt: pg.published === null ? null : pg.versions[pg.published - 1].at,
      lastVersion: pg.versions.length,
      draftUpdatedAt: pg.updatedAt,
      draftUpdatedBy: pg.updatedBy,
      draftRev: pg.rev,
      unpublishedChanges: pg.published === null || JSON.stringify(pg.versions[pg.published - 1].doc) !== JSON.stringify(pg.draft),
      symbols: [],
      outdatedSymbols: [],
      parameters: Array.isArray(pg.draft.parameters) ? pg.draft.parameters : [],
      grantCount: 0,
    };
    if (held) {
      out.lockedBy = held.username;
      out.lockExpires = new Date(held.expires).toISOString();
    }
    if (withDraft) out.draft = pg.draft;
    return out;
  };

  const addPage = (user, { name, slug, kind, width, height, components = [] }) => {
    const pid = publicId(kind === 'popup' ? 'pp' : 'pg');
    const pg = {
      id: d.nextId++,
      publicId: pid,
      kind,
      rev: 1,
      draft: { schemaVersion: 1, id: pid, name, slug, kind, icon: '', canvas: { width, height, background: '', grid: 8, scaleMode: 'fit' }, parameters: [], components, popups: [] },
      versions: [],
      published: null,
      lock: null,
      updatedAt: now(),
      updatedBy: user?.username ?? '',
    };
    d.pages.push(pg);
    return pg;
  };

  // The lock rule of the page service: the same user in another non-empty tab, or
  // another user, holds it against the caller.
  const heldAgainst = (pg, a) => {
    const h = lockHolder(pg);
    if (!h) return null;
    if (h.userId === a.user.id) {
      if (h.session && a.session && h.session !== a.session)
        return E(409, 'LOCK_HELD', 'This page is open for editing in another tab or window. Close it there, or take over editing here.', undefined, {
          lockedBy: 'You, in another tab or window,',
          otherTab: 'true',
        });
      return null;
    }
    return E(409, 'LOCK_HELD', `${h.username} is editing this page.`, undefined, { lockedBy: h.username });
  };

  const takeLock = (pg, a) => {
    pg.lock = { userId: a.user.id, username: a.user.username, session: a.session, expires: Date.now() + LOCK_MS };
    return { lockedBy: a.user.username, expires: new Date(pg.lock.expires).toISOString() };
  };

  // A stand-in for the server's analysis: every tag path must name a tag of the plant and
  // component ids must be unique.
  const tagNames = () => new Set(plant.tags.map((t) => `${t.machine}.${t.tag}`.toLowerCase()));
  function analyse(doc) {
    const issues = [];
    if (!doc || typeof doc !== 'object' || doc.schemaVersion !== 1 || !Array.isArray(doc.components))
      return [{ severity: 'error', code: 'SCHEMA', message: 'The page document is not valid.' }];
    const known = tagNames();
    const seen = new Set();
    const walk = (list, depth) => {
      if (!Array.isArray(list) || depth > 16) return;
      for (const c of list) {
        if (!c || typeof c !== 'object') continue;
        if (seen.has(c.id)) issues.push({ severity: 'error', code: 'DUPLICATE_ID', componentId: c.id, message: `Two components use the id ${c.id}.` });
        seen.add(c.id);
        for (const [k, b] of Object.entries(c.bindings ?? {})) {
          if (b && (b.kind === 'tag' || b.kind === 'map') && !known.has(String(b.tag ?? '').toLowerCase()))
            issues.push({ severity: 'error', code: 'UNKNOWN_TAG', componentId: c.id, path: `bindings.${k}.tag`, message: `The tag ${b.tag || '(empty)'} does not exist.` });
        }
        if (c.type === 'control.button' && !(Array.isArray(c.actions) && c.actions.length))
          issues.push({ severity: 'warning', code: 'NO_ACTION', componentId: c.id, message: 'This button does nothing when pressed.' });
        walk(c.children, depth + 1);
      }
    };
    walk(doc.components, 0);
    return issues.sort((a, b) => (a.severity === b.severity ? 0 : a.severity === 'error' ? -1 : 1));
  }

  async function readDoc(req) {
    const len = Number(req.headers['content-length'] ?? 0);
    if (len > DOC_LIMIT) throw E(413, 'PAYLOAD_TOO_LARGE', 'The request body is too large');
    return readJSON(req);
  }

  const hasBody = (req) => Number(req.headers['content-length'] ?? 0) > 0;

  const references = (pg) => {
    const out = d.menu.filter((m) => m.pageId === pg.id).map((m) => ({ kind: 'navigation', name: m.label || pg.draft.name }));
    for (const o of d.pages) {
      if (o === pg) continue;
      const texts = [JSON.stringify(o.draft), ...(o.published ? [JSON.stringify(o.versions[o.published - 1].doc)] : [])];
      if (texts.some((t) => t.includes(`"${pg.publicId}"`) || t.includes(`"${pg.publicId}@`))) out.push({ kind: 'page', name: o.draft.name });
    }
    return out;
  };

  const routes = [
    ['GET', /^\/admin\/pages$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return [...d.pages]
        .sort((a, b) => a.kind.localeCompare(b.kind) || a.draft.name.toLowerCase().localeCompare(b.draft.name.toLowerCase()))
        .map((pg) => ({ ...summary(pg, false), draft: null }));
    }],
    ['POST', /^\/admin\/pages$/, async (req, res, url, p) => {
      const a = admin(req, res, url, p);
      const b = await readJSON(req);
      const name = String(b.name ?? '').trim();
      const kind = b.kind ? String(b.kind) : 'page';
      const slug = b.slug ? String(b.slug) : slugify(name);
      const k = KINDS[kind];
      let width = Number(b.width ?? 0);
      let height = Number(b.height ?? 0);
      if (width === 0 && k) [width, height] = [k.defW, k.defH];
      if (name === '' || name.length > 100) throw E(422, 'VALIDATION_FAILED', 'Enter a name of up to 100 characters.', 'name');
      if (!SLUG_RE.test(slug)) throw E(422, 'VALIDATION_FAILED', 'Use 2–63 lower-case letters, numbers and dashes.', 'slug');
      if (!k) throw E(422, 'VALIDATION_FAILED', 'Kind must be page, popup, header or sidebar.', 'kind');
      if (width < k.minW || width > k.maxW || height < k.minH || height > k.maxH)
        throw E(422, 'VALIDATION_FAILED', `Canvas size must be ${k.minW}–${k.maxW} × ${k.minH}–${k.maxH}.`, 'width');
      let components = [];
      if (b.templateId) {
        const t = TEMPLATES.find((x) => x.id === Number(b.templateId));
        if (!t) throw E(404, 'NOT_FOUND', 'Template not found.');
        if (t.kind !== kind) throw E(422, 'VALIDATION_FAILED', `This template is for a ${t.kind}.`, 'templateId');
        components = structuredClone(TEMPLATE_COMPONENTS[t.id] ?? []);
      }
      if (d.pages.some((x) => x.draft.slug === slug)) throw E(409, 'NAME_TAKEN', 'Another page already uses this URL slug.', 'slug');
      return [201, summary(addPage(a.user, { name, slug, kind, width, height, components }), true)];
    }],
    ['GET', /^\/admin\/pages\/(\d+)(?:\/draft)?$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = find(m[1]);
      res.setHeader('ETag', `"${pg.rev}"`);
      return summary(pg, true);
    }],
    ['PUT', /^\/admin\/pages\/(\d+)\/draft$/, async (req, res, url, p, m) => {
      const a = admin(req, res, url, p);
      const raw = String(req.headers['if-match'] ?? '').replace(/^W\//, '').replace(/^"+|"+$/g, '');
      if (raw === '') throw E(428, 'PRECONDITION_REQUIRED', 'Send If-Match with the draft revision.');
      if (!/^[+-]?\d+$/.test(raw)) throw E(400, 'BAD_REQUEST', 'If-Match must be the draft revision.');
      const doc = await readDoc(req);
      const pg = find(m[1]);
      if (typeof doc.slug !== 'string' || !SLUG_RE.test(doc.slug))
        throw E(422, 'VALIDATION_FAILED', 'The page address (URL slug) must be 2 to 63 lowercase letters, numbers or dashes, starting with a letter or number. Change it on the Page tab.', 'slug');
      const held = heldAgainst(pg, a);
      if (held) throw held;
      if (Number(raw) !== pg.rev) throw E(409, 'VERSION_CONFLICT', 'The page was changed elsewhere. Reload it to continue.', undefined, { currentRev: pg.rev });
      if (doc.id !== pg.publicId || doc.kind !== pg.kind) throw E(422, 'VALIDATION_FAILED', 'The document id or kind does not match the page.');
      pg.draft = doc;
      pg.rev += 1;
      pg.updatedAt = now();
      pg.updatedBy = a.user.username;
      const session = a.session || lockHolder(pg)?.session || '';
      takeLock(pg, { ...a, session });
      res.setHeader('ETag', `"${pg.rev}"`);
      return { draftRev: pg.rev };
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/(lock|takeover)$/, (req, res, url, p, m) => {
      const a = admin(req, res, url, p);
      const pg = find(m[1]);
      const held = heldAgainst(pg, a);
      if (held && m[2] === 'lock') throw held;
      return takeLock(pg, a);
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/unlock$/, (req, res, url, p, m) => {
      const a = admin(req, res, url, p);
      const pg = d.pages.find((x) => x.id === Number(m[1]));
      const h = pg?.lock;
      if (h && h.userId === a.user.id && (!a.session || !h.session || h.session === a.session)) pg.lock = null;
      return null;
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/validate$/, async (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = find(m[1]);
      const doc = hasBody(req) ? await readDoc(req) : pg.draft;
      return { issues: analyse(doc) };
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/publish$/, async (req, res, url, p, m) => {
      const a = admin(req, res, url, p);
      const b = hasBody(req) ? await readJSON(req) : {};
      const pg = find(m[1]);
      const issues = analyse(pg.draft);
      if (issues.some((i) => i.severity === 'error'))
        throw E(409, 'PUBLISH_BLOCKED', 'Fix the errors before publishing.', undefined, issues);
      pg.versions.push({ doc: structuredClone(pg.draft), at: now(), by: a.user.username, note: String(b.note ?? '') });
      pg.published = pg.versions.length;
      pg.rev += 1;
      return { version: pg.published, issues };
    }],
    ['GET', /^\/admin\/pages\/(\d+)\/versions$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = find(m[1]);
      return pg.versions
        .map((v, i) => ({ version: i + 1, publishedAt: v.at, publishedBy: v.by, note: v.note, current: pg.published === i + 1 }))
        .reverse();
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/rollback\/([^/]+)$/, (req, res, url, p, m) => {
      const a = admin(req, res, url, p);
      const pg = find(m[1]);
      const n = /^\d+$/.test(m[2]) ? Number(m[2]) : 0;
      const v = n > 0 ? pg.versions[n - 1] : undefined;
      if (!v) throw E(404, 'NOT_FOUND', 'Version not found');
      pg.versions.push({ doc: structuredClone(v.doc), at: now(), by: a.user.username, note: `Rollback to version ${n}` });
      pg.published = pg.versions.length;
      return { version: pg.published, issues: [] };
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/unpublish$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      find(m[1]).published = null;
      return null;
    }],
    ['POST', /^\/admin\/pages\/(\d+)\/duplicate$/, async (req, res, url, p, m) => {
      const a = admin(req, res, url, p);
      const b = hasBody(req) ? await readJSON(req) : {};
      const src = find(m[1]);
      const name = b.name ? String(b.name) : `${src.draft.name} (copy)`;
      const slug = b.slug ? String(b.slug) : slugify(name);
      if (!SLUG_RE.test(slug)) throw E(422, 'VALIDATION_FAILED', 'Use 2–63 lower-case letters, numbers and dashes.', 'slug');
      if (d.pages.some((x) => x.draft.slug === slug)) throw E(409, 'NAME_TAKEN', 'Another page already uses this URL slug.', 'slug');
      const pg = addPage(a.user, { name, slug, kind: src.kind, width: 0, height: 0 });
      pg.draft = { ...structuredClone(src.draft), id: pg.publicId, name, slug };
      return [201, summary(pg, true)];
    }],
    ['GET', /^\/admin\/pages\/(\d+)\/references$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      return references(find(m[1]));
    }],
    ['DELETE', /^\/admin\/pages\/(\d+)$/, (req, res, url, p, m) => {
      admin(req, res, url, p);
      const pg = find(m[1]);
      const refs = references(pg);
      if (refs.length > 0 && url.searchParams.get('confirm') !== 'true')
        throw E(409, 'REFERENCES_EXIST', 'Other items refer to this page.', undefined, refs);
      d.pages = d.pages.filter((x) => x !== pg);
      d.menu = d.menu.filter((x) => x.pageId !== pg.id);
      return null;
    }],
    ['GET', /^\/admin\/page-templates$/, (req, res, url, p) => {
      admin(req, res, url, p);
      return TEMPLATES;
    }],
    ['GET', /^\/admin\/tags$/, (req, res, url, p) => {
      admin(req, res, url, p);
      const q = (url.searchParams.get('search') ?? '').toLowerCase();
      const machines = new Map(plant.machines.map((mm) => [mm.machine, mm]));
      return plant.tags
        .filter((t) => !q || t.tag.toLowerCase().includes(q) || t.machine.toLowerCase().includes(q))
        .map((t) => {
          const mm = machines.get(t.machine);
          return {
            id: t.tagId,
            name: t.tag,
            fullName: `${t.machine}.${t.tag}`,
            machineId: mm?.machineId ?? 0,
            machineName: t.machine,
            lineId: mm?.lineId ?? null,
            lineName: '',
            unit: t.unit,
            tables: [],
          };
        });
    }],
  ];

  // A page that the menu shows, so that deleting it lists a reference.
  const seeded = addPage(null, { name: 'Line overview', slug: 'line-overview', kind: 'page', width: 1280, height: 720, components: [] });
  d.menu.push({ label: 'Overview', pageId: seeded.id });

  const handle = (req, res, url, p) => answerRoute(routes, sendJSON, req, res, url, p);

  return { handle, state: d, addPage };
}
