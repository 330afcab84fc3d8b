// The assistant screen: the person's stored chats and projects on the left, the open chat
// with its streamed answer, tool calls, plan and approvals on the right.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { aiApi, type ChatRow, type Level, type ProjectRow } from '../api/assistant';
import { isAdmin, useShell } from '../shell/context';
import { ASSISTANT_NAV, ASSISTANT_NAV_GROUP } from './place';
import { ErrorNotice, Notice, Spinner } from '../ui/controls';
import { Link } from 'react-router';
import { proposedChange, needsCurrent } from './change';
import { actionWords, barePath, subjectName, subjectRoute } from './words';
import { emptyChat, itemsOf, thumbURL, type Item } from './chat';
import { useTurn } from './useTurn';


const LEVELS: readonly (readonly [Level, string])[] = [
  ['', 'Normal'],
  ['auto', 'Automatic'],
  ['low', 'Quick'],
  ['max', 'Thorough'],
];

// Where the assistant's settings are in this client's menu.
export const SETTINGS_PLACE = `${ASSISTANT_NAV_GROUP} › ${ASSISTANT_NAV.label}`;

// The server's reason names the settings by its own words; the page names the menu the
// person finds them in.
export function reasonHere(reason: string): string {
  return reason.replace(/Settings > Kelvanor AI|Settings(?=\.)/g, SETTINGS_PLACE);
}

export function Assistant() {
  const { api, me } = useShell();
  const status = useQuery({ queryKey: ['ai', 'status'], queryFn: () => aiApi.status(api) });
  if (!status.data) {
    return <div className="page">{status.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={status.error} />}</div>;
  }
  if (!status.data.available) {
    return (
      <div className="page page--narrow">
        <h1 className="page__title">Kelvanor AI</h1>
        <Notice kind="info">{reasonHere(status.data.reason || 'Kelvanor AI is not available to you.')}</Notice>
        {isAdmin(me) ? (
          <p>
            <Link to={ASSISTANT_NAV.to}>Open {SETTINGS_PLACE}</Link>
          </p>
        ) : null}
      </div>
    );
  }
  return <AssistantChat canWrite={status.data.canWrite} />;
}

function AssistantChat({ canWrite }: { canWrite: boolean }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['ai', 'chats'], queryFn: () => aiApi.chats(api) });
  const { chat, open, send, answer, stop, update } = useTurn(api);
  const [draft, setDraft] = useState('');
  const [level, setLevel] = useState<Level>('');
  const [autoApprove, setAutoApprove] = useState(false);
  const [project, setProject] = useState<number | null>(null);
  const [openError, setOpenError] = useState<unknown>(null);
  const [actionError, setActionError] = useState<unknown>(null);
  const end = useRef<HTMLDivElement>(null);
  // Braces: scrollIntoView may answer a promise, which must not read as a clean-up.
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [chat.items]);

  const refresh = () => void qc.invalidateQueries({ queryKey: ['ai', 'chats'] });
  const act = async (f: () => Promise<unknown>) => {
    setActionError(null);
    try {
      await f();
      refresh();
    } catch (err) {
      setActionError(err);
    }
  };

  const reopen = async (row: ChatRow) => {
    setOpenError(null);
    try {
      const c = await aiApi.chat(api, row.id);
      open({ ...emptyChat, conversationId: c.id, title: c.title, projectId: c.projectId, items: itemsOf(c.display) });
      setProject(c.projectId);
    } catch (err) {
      setOpenError(err);
    }
  };

  const newChat = (projectId: number | null) => {
    open(emptyChat);
    setProject(projectId);
    setOpenError(null);
  };

  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    const text = draft.trim();
    if (!text || chat.running) return;
    setDraft('');
    void send(text, { level, autoApprove, projectId: project });
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit();
    }
  };

  const projects = list.data?.projects ?? [];
  const chats = list.data?.chats ?? [];
  const stored = chats.find((c) => c.id === chat.conversationId);
  const projectName = projects.find((p) => p.id === (chat.conversationId ? chat.projectId : project))?.name;

  return (
    <div className="ai">
      <aside className="ai__side" aria-label="Chats">
        <button type="button" className="btn btn--primary btn--block" onClick={() => newChat(null)}>
          New chat
        </button>
        {list.error ? <ErrorNotice error={list.error} /> : null}
        {actionError ? <ErrorNotice error={actionError} /> : null}
        <ChatGroup title="Chats" rows={chats.filter((c) => c.projectId === null)} current={chat.conversationId} onOpen={reopen} />
        {projects.map((p) => (
          <ProjectGroup
            key={p.id}
            project={p}
            rows={chats.filter((c) => c.projectId === p.id)}
            current={chat.conversationId}
            onOpen={reopen}
            onNewChat={() => newChat(p.id)}
            onSave={(x) => act(() => aiApi.saveProject(api, p.id, x))}
            onDelete={() => act(() => aiApi.deleteProject(api, p.id))}
          />
        ))}
        <NewProject onCreate={(name) => act(() => aiApi.newProject(api, name, ''))} />
      </aside>
      <section className="ai__main" aria-label="Kelvanor AI chat">
        <ChatHead
          key={chat.conversationId}
          title={stored?.title ?? (chat.title || 'New chat')}
          saved={!!stored}
          projectId={chat.conversationId ? chat.projectId : project}
          projectName={projectName}
          projects={projects}
          onRename={(t) => act(() => aiApi.renameChat(api, chat.conversationId, t))}
          onMove={(pid) =>
            stored
              ? act(async () => {
                  await aiApi.moveChat(api, chat.conversationId, pid);
                  update((s) => ({ ...s, projectId: pid }));
                })
              : setProject(pid)
          }
          onDelete={() =>
            act(async () => {
              await aiApi.deleteChat(api, chat.conversationId);
              newChat(null);
            })
          }
        />
        <div className="ai__log" aria-live="polite">
          {openError ? <ErrorNotice error={openError} /> : null}
          {chat.items.length === 0 && !openError ? (
            <div className="ai__hello">
              <h2>Ask Kelvanor AI</h2>
              <p className="muted">It can explain the plant, build screens and equipment, and ask you before it changes anything.</p>
            </div>
          ) : null}
          {chat.items.map((it, i) => (
            <ItemView key={i} item={it} onAnswer={answer} />
          ))}
          {chat.running ? <Spinner label="Kelvanor AI is working…" /> : null}
          <div ref={end} />
        </div>
        <form className="ai__composer" onSubmit={submit}>
          <textarea
            aria-label="Your question"
            placeholder="Ask about the plant, or what to build…"
            rows={3}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKey}
            maxLength={20000}
          />
          <div className="ai__controls">
            <label className="ai__inline">
              Thinking
              <select value={level} onChange={(e) => setLevel(e.target.value as Level)} aria-label="Thinking level">
                {LEVELS.map(([v, t]) => (
                  <option key={v} value={v}>
                    {t}
                  </option>
                ))}
              </select>
            </label>
            <label className="ai__inline">
              <input type="checkbox" checked={autoApprove} onChange={(e) => setAutoApprove(e.target.checked)} />
              Approve changes without asking
            </label>
            {!canWrite ? <span className="muted small">Machine values cannot be changed from here.</span> : null}
            <span className="ai__spacer" />
            {chat.running ? (
              <button type="button" className="btn btn--danger" onClick={() => void stop()}>
                Stop
              </button>
            ) : null}
            <button type="submit" className="btn btn--primary" disabled={chat.running || draft.trim() === ''}>
              Send
            </button>
          </div>
        </form>
      </section>
    </div>
  );
}

function ChatGroup({ title, rows, current, onOpen }: { title: string; rows: ChatRow[]; current: string; onOpen: (r: ChatRow) => void }) {
  return (
    <div className="ai__group">
      <div className="ai__grouptitle">{title}</div>
      {rows.length === 0 ? <div className="muted small">No chats yet.</div> : null}
      <ul className="ai__chats">
        {rows.map((r) => (
          <li key={r.id}>
            <button type="button" className={r.id === current ? 'ai__chat ai__chat--on' : 'ai__chat'} onClick={() => onOpen(r)} title={r.title}>
              {r.title}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function ProjectGroup({
  project,
  rows,
  current,
  onOpen,
  onNewChat,
  onSave,
  onDelete,
}: {
  project: ProjectRow;
  rows: ChatRow[];
  current: string;
  onOpen: (r: ChatRow) => void;
  onNewChat: () => void;
  onSave: (p: { name: string; instructions: string }) => Promise<void>;
  onDelete: () => Promise<void>;
}) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(project.name);
  const [notes, setNotes] = useState(project.instructions);
  return (
    <div className="ai__group ai__project" aria-label={`Project ${project.name}`}>
      <div className="ai__grouptitle">
        <span className="ai__grow">{project.name}</span>
        <button type="button" className="btn btn--small btn--ghost" onClick={onNewChat} aria-label={`New chat in ${project.name}`}>
          +
        </button>
        <button type="button" className="btn btn--small btn--ghost" onClick={() => setEditing((x) => !x)} aria-label={`Edit project ${project.name}`}>
          ✎
        </button>
      </div>
      {editing ? (
        <form
          className="ai__projectform"
          onSubmit={(e) => {
            e.preventDefault();
            void onSave({ name, instructions: notes }).then(() => setEditing(false));
          }}
        >
          <input aria-label="Project name" value={name} maxLength={60} onChange={(e) => setName(e.target.value)} />
          <textarea aria-label="Project notes" placeholder="Notes Kelvanor AI follows in this project's chats" rows={3} maxLength={4000} value={notes} onChange={(e) => setNotes(e.target.value)} />
          <div className="ai__buttons">
            <button type="submit" className="btn btn--small btn--primary">
              Save
            </button>
            <button type="button" className="btn btn--small btn--danger" onClick={() => void onDelete()}>
              Delete project
            </button>
          </div>
        </form>
      ) : null}
      <ChatGroup title="" rows={rows} current={current} onOpen={onOpen} />
    </div>
  );
}

function NewProject({ onCreate }: { onCreate: (name: string) => Promise<void> }) {
  const [name, setName] = useState('');
  const [shown, setShown] = useState(false);
  if (!shown)
    return (
      <button type="button" className="btn btn--small btn--ghost" onClick={() => setShown(true)}>
        New project
      </button>
    );
  return (
    <form
      className="ai__projectform"
      onSubmit={(e) => {
        e.preventDefault();
        void onCreate(name).then(() => {
          setName('');
          setShown(false);
        });
      }}
    >
      <input aria-label="New project name" value={name} maxLength={60} autoFocus onChange={(e) => setName(e.target.value)} />
      <button type="submit" className="btn btn--small btn--primary" disabled={name.trim() === ''}>
        Create project
      </button>
    </form>
  );
}

function ChatHead({
  title,
  saved,
  projectId,
  projectName,
  projects,
  onRename,
  onMove,
  onDelete,
}: {
  title: string;
  saved: boolean;
  projectId: number | null;
  projectName?: string;
  projects: ProjectRow[];
  onRename: (t: string) => Promise<void>;
  onMove: (p: number | null) => void;
  onDelete: () => Promise<void>;
}) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(title);
  const rename = useMutation({ mutationFn: onRename, onSuccess: () => setRenaming(false) });
  return (
    <div className="ai__head">
      {renaming ? (
        <form
          className="ai__rename"
          onSubmit={(e) => {
            e.preventDefault();
            rename.mutate(name);
          }}
        >
          <input aria-label="Chat name" value={name} maxLength={80} autoFocus onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="btn btn--small btn--primary">
            Save
          </button>
          <button type="button" className="btn btn--small btn--ghost" onClick={() => setRenaming(false)}>
            Cancel
          </button>
        </form>
      ) : (
        <h1 className="ai__title">{title}</h1>
      )}
      <label className="ai__inline">
        Project
        <select
          aria-label="Project of this chat"
          value={projectId ?? ''}
          onChange={(e) => onMove(e.target.value === '' ? null : Number(e.target.value))}
        >
          <option value="">None</option>
          {projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      {projectName ? <span className="pill">{projectName}</span> : null}
      {saved && !renaming ? (
        <>
          <button
            type="button"
            className="btn btn--small btn--ghost"
            onClick={() => {
              setName(title);
              setRenaming(true);
            }}
          >
            Rename
          </button>
          <button type="button" className="btn btn--small btn--ghost" onClick={() => void onDelete()}>
            Delete
          </button>
        </>
      ) : null}
    </div>
  );
}

const TOOL_MARK = { running: '…', ok: '✓', refused: '✕', stopped: '–' } as const;
const TOOL_WORD = { running: 'Running', ok: 'Done', refused: 'Refused', stopped: 'Stopped' } as const;

export function ItemView({ item, onAnswer }: { item: Item; onAnswer: (id: string, approve: boolean) => void }) {
  switch (item.kind) {
    case 'user':
      return <div className="ai__msg ai__msg--user">{item.text}</div>;
    case 'text':
      return <div className="ai__msg ai__msg--ai">{item.text}</div>;
    case 'tool':
      return (
        <div className={`ai__tool ai__tool--${item.state}`} data-tool={item.tool}>
          <span className="ai__toolmark" aria-hidden="true">
            {TOOL_MARK[item.state]}
          </span>
          <span className="ai__grow">{item.summary}</span>
          <span className="ai__toolstate">{item.result && item.state === 'ok' ? item.result : TOOL_WORD[item.state]}</span>
        </div>
      );
    case 'plan':
      return (
        <div className="ai__plan" aria-label="Plan">
          <div className="ai__plantitle">
            Plan · {Math.min(item.plan.done, item.plan.steps.length)} of {item.plan.steps.length} done
          </div>
          <ol>
            {item.plan.steps.map((s, i) => (
              <li key={i} className={i < item.plan.done ? 'ai__step ai__step--done' : i === item.plan.done ? 'ai__step ai__step--now' : 'ai__step'}>
                <span className="ai__stepmark" aria-label={i < item.plan.done ? 'done' : i === item.plan.done ? 'in progress' : 'to do'}>
                  {i < item.plan.done ? '✓' : i + 1}
                </span>
                <span>
                  {s}
                  {item.plan.work[i]?.length ? (
                    <ul className="ai__work">
                      {item.plan.work[i].map((w, j) => (
                        <li key={j}>{w}</li>
                      ))}
                    </ul>
                  ) : null}
                </span>
              </li>
            ))}
          </ol>
        </div>
      );
    case 'approval':
      return <ApprovalCard item={item} onAnswer={onAnswer} />;
    case 'screen':
      return (
        <div className="ai__screen" role="group" aria-label={`Screen ${item.name || item.pageId}`}>
          <div className="ai__screenhead">
            <span className="ai__grow">
              <strong>{item.name || `Screen ${item.pageId}`}</strong> <span className="muted small">draft changed</span>
            </span>
            <Link className="btn btn--small" to={`/admin/pages/${encodeURIComponent(item.pageId)}`}>
              Open in the designer
            </Link>
          </div>
          {item.changes.length ? (
            <ul className="ai__changes">
              {item.changes.map((c, i) => (
                <li key={i}>{c}</li>
              ))}
            </ul>
          ) : null}
        </div>
      );
    case 'pictures':
      return (
        <div className="ai__pictures" role="group" aria-label="Pictures placed">
          <div className="ai__picturestitle">
            {item.items.length === 1 ? 'Picture placed' : `${item.items.length} pictures placed`}
            {item.pageId ? (
              <>
                {' '}
                <Link to={`/admin/pages/${item.pageId}`}>on the screen</Link>
              </>
            ) : null}
          </div>
          <div className="ai__picturegrid">
            {item.items.map((p) => (
              <PictureCard key={p.photoId} conversationId={item.conversationId} photoId={p.photoId} caption={p.name} title={p.title} credit={[p.source, p.licence]} />
            ))}
          </div>
        </div>
      );
    case 'images':
      return (
        <div className="ai__pictures" role="group" aria-label="Pictures found">
          <div className="ai__picturestitle">
            Found for “{item.query}”: {item.photos.length} {item.photos.length === 1 ? 'photo' : 'photos'}
            {item.symbols.length ? `, ${item.symbols.length} ${item.symbols.length === 1 ? 'symbol' : 'symbols'}` : ''}
          </div>
          {item.photos.length ? (
            <div className="ai__picturegrid">
              {item.photos.map((p) => (
                <PictureCard key={p.id} conversationId={item.conversationId} photoId={p.id} caption={p.title} title={p.title} credit={[p.credit, p.source, p.licence]} href={p.page} />
              ))}
            </div>
          ) : null}
          {item.symbols.length ? (
            <div className="ai__symbols">
              Symbols:{' '}
              {item.symbols.map((x) => (
                <span key={x.symbolId} className="pill" title={x.category}>
                  {x.name}
                        </span>
              ))}
            </div>
          ) : null}
        </div>
      );
    case 'finding':
      return (
        <div className="ai__finding" role="note" aria-label="Still to fix">
          <strong>Still to fix</strong> {item.text}
        </div>
      );
    case 'error':
      return (
        <div className="ai__error" role="alert">
          {item.text}
        </div>
      );
  }
}

// A picture from the conversation's previews; the site, licence and author under it.
function PictureCard({
  conversationId,
  photoId,
  caption,
  title,
  credit,
  href,
}: {
  conversationId: string;
  photoId: string;
  caption: string;
  title: string;
  credit: string[];
  href?: string;
}) {
  const [failed, setFailed] = useState(false);
  const line = credit.filter((c) => c.trim() !== '').join(' · ');
  return (
    <figure className="ai__picture">
      {failed || !conversationId ? (
        <div className="ai__nopicture">Preview not available</div>
      ) : (
        <img src={thumbURL(conversationId, photoId)} alt={title || caption} loading="lazy" onError={() => setFailed(true)} />
      )}
      <figcaption>
        <span className="ai__picturename">{caption || title}</span>
        {line ? <span className="muted small">{line}</span> : null}
        {href && /^https:\/\//.test(href) ? (
          <a className="small" href={href} target="_blank" rel="noreferrer noopener">
            Source page
          </a>
        ) : null}
      </figcaption>
    </figure>
  );
}

function ChangeValue({ v, gone }: { v: string | null; gone: string }) {
  if (v === null) return <span className="muted">{gone}</span>;
  return <>{v}</>;
}

// The approval question, with what would change drawn as before and after.
function ApprovalCard({ item, onAnswer }: { item: Extract<Item, { kind: 'approval' }>; onAnswer: (id: string, approve: boolean) => void }) {
  const { api } = useShell();
  const waiting = item.state === 'waiting' || item.state === 'sending';
  const wantsNow = needsCurrent(item);
  // The state now, read once per card and only while it waits: afterwards it would show
  // the result, and a later card on the same path needs its own reading.
  const now = useQuery({
    queryKey: ['ai', 'current', item.id, item.path],
    queryFn: () => api.get<unknown>(item.path),
    enabled: wantsNow && waiting,
    staleTime: Infinity,
    retry: false,
  });
  // A write says its before and after in the sentence of the write gate.
  const change = item.write ? null : proposedChange(item, item.tool ?? '', now.data);
  const reading = wantsNow && waiting && now.isPending;
  // What will happen, in words, naming the screen, machine or user it is about.
  const subject = subjectRoute(item.method, item.path);
  // A change of the subject itself reads it once, for both the name and the before column.
  const readNow = wantsNow && barePath(item.path) === subject;
  const named = useQuery({ queryKey: ['ai', 'subject', subject], queryFn: () => api.get<unknown>(subject), enabled: subject !== '' && !item.write && !readNow, staleTime: 60_000, retry: false });
  const words = item.write ? '' : actionWords(item.method, item.path, subjectName(readNow ? now.data : named.data), item.body);
  // The assistant's own reason, unless it only repeats the request.
  const reason = /^(GET|POST|PUT|PATCH|DELETE)\s+\//.test(item.action.trim()) || item.action.trim() === words ? '' : item.action;
  return (
    <div className={`ai__approval ai__approval--${item.state}`} role="group" aria-label="Approval">
      <div className="ai__approvaltitle">Kelvanor AI asks for your approval</div>
      {words ? <div className="ai__what">{words}</div> : null}
      {reason ? <div className={words ? 'muted' : undefined}>{reason}</div> : null}
      {item.write ? (
        <div className="ai__write">
          <div>
            <strong>{item.write.label}</strong> <code className="ai__req">{item.write.tag}</code>
          </div>
          <div>
            Now {item.write.current}
            {item.write.unit ? ` ${item.write.unit}` : ''}, will be set to{' '}
            <strong>
              {item.write.value}
              {item.write.unit ? ` ${item.write.unit}` : ''}
            </strong>
          </div>
        </div>
      ) : null}
      {reading ? <Spinner label="Reading what is there now…" /> : null}
      {change && change.rows.length && !reading ? (
        <table className="ai__diff" aria-label="Proposed change">
          <thead>
            <tr>
              <th scope="col">What</th>
              <th scope="col">Now</th>
              <th scope="col">After approval</th>
            </tr>
          </thead>
          <tbody>
            {change.rows.map((r, i) => (
              <tr key={i} className={r.before === null ? 'ai__diff--new' : r.after === null ? 'ai__diff--gone' : 'ai__diff--changed'}>
                <th scope="row">{r.what}</th>
                <td className="ai__before">
                  <ChangeValue v={r.before} gone={change.unknownBefore ? 'not known' : 'not there'} />
                </td>
                <td className="ai__after">
                  <ChangeValue v={r.after} gone="removed" />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {change && (change.same > 0 || change.more > 0) ? (
        <div className="muted small">
          {change.more > 0 ? `And ${change.more} more ${change.more === 1 ? 'change' : 'changes'}. ` : ''}
          {change.same > 0 ? `${change.same} ${change.same === 1 ? 'field stays as it is' : 'fields stay as they are'}.` : ''}
        </div>
      ) : null}
      {change && change.rows.length === 0 && !reading ? <div className="muted small">Nothing would change.</div> : null}
      {/* A builder tool's question names no request: its method alone says nothing. */}
      {!item.write && item.path ? (
        <details className="ai__details">
          <summary>What is sent</summary>
          <code className="ai__req">
            {item.method} {item.path}
          </code>
          {item.body ? <pre className="ai__body">{item.body}</pre> : null}
        </details>
      ) : null}
      {item.error ? <Notice kind="error">{item.error}</Notice> : null}
      {waiting ? (
        <div className="ai__buttons">
          <button type="button" className="btn btn--primary" disabled={item.state === 'sending'} onClick={() => onAnswer(item.id, true)}>
            Approve
          </button>
          <button type="button" className="btn" disabled={item.state === 'sending'} onClick={() => onAnswer(item.id, false)}>
            Decline
          </button>
        </div>
      ) : (
        <div className="ai__verdict">{item.state === 'approved' ? 'Approved' : item.state === 'declined' ? 'Declined' : 'No longer waiting'}</div>
      )}
    </div>
  );
}
