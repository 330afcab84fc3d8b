// The header's alarm summary on every screen: how many alarms wait for acknowledgement,
// the alarm sound, and the buttons to allow sound in this browser and to silence it.
import { Link } from 'react-router';
import { useAlarmList } from './hooks';
import { bellTarget } from './list';
import { useAlarmSound } from './sounder';

export function AlarmBell() {
  const { data } = useAlarmList();
  const alarms = data ?? [];
  // The tab's one alarm sound, shared with a plant header's sound button.
  const sound = useAlarmSound();
  const blocked = sound.blocked;
  const callingNow = sound.calling;

  const waiting = alarms.filter((a) => !a.acked && !a.shelved);
  const top = waiting.length ? Math.min(...waiting.map((a) => a.priority)) : 0;

  return (
    <div className="bell">
      <Link
        to={bellTarget(waiting.length)}
        className={waiting.length ? `bell__count prio--${top}` : 'bell__count bell__count--none'}
        aria-label={`Alarms not acknowledged: ${waiting.length}`}
      >
        <span aria-hidden="true">▲</span> {waiting.length}
      </Link>
      {blocked && callingNow ? (
        <button type="button" className="bell__btn bell__btn--enable" onClick={sound.unlock}>
          Enable sound
        </button>
      ) : null}
      {callingNow && !blocked ? (
        <button
          type="button"
          className="bell__btn"
          onClick={sound.silence}
        >
          Silence
        </button>
      ) : null}
    </div>
  );
}
