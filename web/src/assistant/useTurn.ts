// One chat as the panel runs it: the items shown, a turn streamed from the server, the
// answers to approvals and Stop. The display is stored with the chat after every turn.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { aiApi, chatTurn, type AIEvent, type Level } from '../api/assistant';
import { ApiError, type ApiClient } from '../api/client';
import { applyEvent, ask, emptyChat, failTurn, setApproval, type ChatState } from './chat';

export const LOST_MESSAGE = 'The connection to the server was lost before the answer ended.';

export interface TurnOptions {
  level: Level;
  autoApprove: boolean;
  projectId: number | null;
  page?: { path: string; title: string };
}

export function useTurn(api: ApiClient) {
  const qc = useQueryClient();
  const [chat, setChatState] = useState<ChatState>(emptyChat);
  const ref = useRef(chat);
  const abort = useRef<AbortController | null>(null);
  const update = useCallback((f: (s: ChatState) => ChatState) => {
    ref.current = f(ref.current);
    setChatState(ref.current);
  }, []);
  useEffect(() => () => abort.current?.abort(), []);

  const open = useCallback((s: ChatState) => {
    abort.current?.abort();
    abort.current = null;
    ref.current = s;
    setChatState(s);
  }, []);

  const send = useCallback(
    async (message: string, o: TurnOptions) => {
      if (ref.current.running) return;
      const ctl = new AbortController();
      abort.current = ctl;
      update((s) => ask(s, message));
      const onEvent = (e: AIEvent) => {
        if (abort.current !== ctl) return;
        update((s) => applyEvent(s, e));
        // What the assistant changed is read again by the screens that show it.
        if (e.type === 'refresh') void qc.invalidateQueries({ predicate: (q) => q.queryKey[0] !== 'ai' });
        // A new chat is stored as its turn starts: list it at once.
        if (e.type === 'conversation') void qc.invalidateQueries({ queryKey: ['ai', 'chats'] });
      };
      try {
        await chatTurn(
          api,
          {
            conversationId: ref.current.conversationId,
            message,
            page: o.page,
            projectId: ref.current.conversationId ? undefined : o.projectId,
            autoApprove: o.autoApprove || undefined,
            level: o.level || undefined,
          },
          onEvent,
          ctl.signal,
        );
        if (abort.current === ctl) update((s) => failTurn(s, LOST_MESSAGE));
      } catch (err) {
        if (abort.current !== ctl) return;
        if (err instanceof ApiError) update((s) => failTurn(s, err.message, err.code));
        else update((s) => failTurn(s, ctl.signal.aborted ? 'Stopped.' : LOST_MESSAGE));
      }
      if (abort.current !== ctl) return;
      abort.current = null;
      const id = ref.current.conversationId;
      if (id) await aiApi.saveDisplay(api, id, ref.current.items).catch(() => {});
      void qc.invalidateQueries({ queryKey: ['ai', 'chats'] });
    },
    [api, qc, update],
  );

  const answer = useCallback(
    async (id: string, approve: boolean) => {
      update((s) => setApproval(s, id, 'sending'));
      try {
        await aiApi.approve(api, ref.current.conversationId, id, approve);
        update((s) => setApproval(s, id, approve ? 'approved' : 'declined'));
      } catch (err) {
        const gone = err instanceof ApiError && err.status === 404;
        update((s) => setApproval(s, id, gone ? 'ended' : 'waiting', (err as Error).message));
      }
    },
    [api, update],
  );

  const stop = useCallback(async () => {
    const id = ref.current.conversationId;
    if (!id) {
      // Nothing streamed yet: no conversation to stop on the server.
      abort.current?.abort();
      return;
    }
    await aiApi.stop(api, id).catch(() => {});
  }, [api]);

  return { chat, open, send, answer, stop, update };
}
