// The header's alarm summary on every screen: how many alarms wait for acknowledgement,
// the alarm sound, and the buttons to allow sound in this browser and to silence it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { useAlarmAudio, useAlarmList } from '../alarms/hooks';
import { AlarmPlayer } from '../alarms/player';
import { anyCalling, newSoundState, silenceAll, stepSound } from '../alarms/sound';

const TICK_MS = 250;

export function AlarmBell() {
  const { data } = useAlarmList();
  const audio = useAlarmAudio();
  const alarms = useMemo(() => data ?? [], [data]);
  const player = useMemo(() => new AlarmPlayer(), []);
  const [blocked, setBlocked] = useState(false);
  const [callingNow, setCallingNow] = useState(false);
  const state = useRef(newSoundState());
  const latest = useRef({ alarms, audio });
  latest.current = { alarms, audio };

  useEffect(() => {
    player.onBlockedChange = setBlocked;
    const timer = setInterval(() => {
      const { alarms: list, audio: a } = latest.current;
      const play = stepSound(list, a, state.current, Date.now());
      if (play) player.play(play);
      setCallingNow(anyCalling(list, a, state.current));
    }, TICK_MS);
    return () => {
      clearInterval(timer);
      player.onBlockedChange = undefined;
      player.stop();
    };
  }, [player]);

  const waiting = alarms.filter((a) => !a.acked && !a.shelved);
  const top = waiting.length ? Math.min(...waiting.map((a) => a.priority)) : 0;

  return (
    <div className="bell">
      <Link
        to="/alarms"
        className={waiting.length ? `bell__count prio--${top}` : 'bell__count bell__count--none'}
        aria-label={`Alarms not acknowledged: ${waiting.length}`}
      >
        <span aria-hidden="true">▲</span> {waiting.length}
      </Link>
      {blocked && callingNow ? (
        <button type="button" className="bell__btn bell__btn--enable" onClick={() => void player.unlock()}>
          Enable sound
        </button>
      ) : null}
      {callingNow && !blocked ? (
        <button
          type="button"
          className="bell__btn"
          onClick={() => {
            silenceAll(alarms, audio, state.current);
            setCallingNow(false);
          }}
        >
          Silence
        </button>
      ) : null}
    </div>
  );
}
