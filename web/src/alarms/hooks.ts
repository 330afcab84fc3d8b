// The alarm list and the audio settings as cached server data. The list is read again
// when the live channel says the alarms changed; the slow poll only covers a missed
// notice.
import { useQuery } from '@tanstack/react-query';
import { alarmsApi, type AlarmAudio } from '../api/alarms';
import { isAdmin, useShell } from '../shell/context';
import { DEFAULT_AUDIO } from './sound';

export const ALARM_POLL_MS = 30_000;

export function useAlarmList() {
  const { api } = useShell();
  return useQuery({
    queryKey: ['alarms'],
    queryFn: ({ signal }) => alarmsApi.list(api, signal).then((r) => r.alarms ?? []),
    refetchInterval: ALARM_POLL_MS,
    staleTime: 0,
  });
}

// The settings every screen sounds by: from the runtime settings when the server hands
// them out, else an administrator's own read, else the built-in defaults.
export function useAlarmAudio(): AlarmAudio {
  const { api, me } = useShell();
  const fromRuntime = (me.runtime as { alarmAudio?: AlarmAudio } | undefined)?.alarmAudio;
  const admin = isAdmin(me) && !fromRuntime;
  const q = useQuery({
    queryKey: ['alarm-audio'],
    queryFn: () => alarmsApi.getAudio(api),
    enabled: admin,
  });
  return fromRuntime ?? (admin ? q.data : undefined) ?? DEFAULT_AUDIO;
}
