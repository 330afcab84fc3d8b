import '@fontsource/roboto/latin-400.css';
import '@fontsource/roboto/latin-500.css';
import '@fontsource/roboto/latin-700.css';
import '@fontsource/roboto-mono/latin-400.css';
import '@fontsource/roboto-mono/latin-500.css';
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { ApiClient } from './api/client';
import { readHandoff } from './api/failover';
import { SLOT_KEY, tabSlot } from './api/slot';
import { liveURL } from './live/channel';

// A tab that came over from the partner after a failover: its ticket and slot leave the
// address at once, and the slot stays this tab's.
const handoff = readHandoff(location.hash);
if (handoff) {
  history.replaceState(null, '', location.pathname + location.search);
  if (handoff.slot) sessionStorage.setItem(SLOT_KEY, handoff.slot);
}
const { slot, from } = tabSlot();
const api = new ApiClient({ slot: () => slot });
const wsURL = () => liveURL(location, slot);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App api={api} claimFrom={from} failoverTicket={handoff?.ticket} liveURL={wsURL} />
  </StrictMode>,
);
