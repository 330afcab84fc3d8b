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
import { tabSlot } from './api/slot';
import { liveURL } from './live/channel';

const { slot, from } = tabSlot();
const api = new ApiClient({ slot: () => slot });
const wsURL = () => liveURL(location, slot);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App api={api} claimFrom={from} liveURL={wsURL} />
  </StrictMode>,
);
