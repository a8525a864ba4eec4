import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { currentWindow, invoke } from './shell';
import './tokens.css';
import './main.css';

type Logs = { state: 'loading' } | { state: 'ok'; lines: string[] } | { state: 'error'; text: string };

function TitleBar() {
  return (
    <header className="titlebar">
      <span className="name" onMouseDown={(e) => e.button === 0 && void currentWindow.startDragging()}>
        Birch Run
      </span>
      <button aria-label="minimise" onClick={() => void currentWindow.minimize()}>—</button>
      <button aria-label="maximise" onClick={() => void currentWindow.toggleMaximize()}>□</button>
      <button aria-label="close" className="close" onClick={() => void currentWindow.close()}>✕</button>
    </header>
  );
}

function App() {
  const [logs, setLogs] = useState<Logs>({ state: 'loading' });
  useEffect(() => {
    invoke<string[]>('get_logs', { lines: 50 })
      .then((lines) => setLogs({ state: 'ok', lines }))
      .catch((text: string) => setLogs({ state: 'error', text }));
  }, []);
  return (
    <>
      <TitleBar />
      <main className="content">
        <h1>Birch Run</h1>
        <section id="command-result" className={`result ${logs.state}`} data-state={logs.state}>
          {logs.state === 'loading' && '…'}
          {logs.state === 'error' && logs.text}
          {logs.state === 'ok' && (
            <>
              <span>今日日志 {logs.lines.length} 行</span>
              <pre>{logs.lines.join('\n')}</pre>
            </>
          )}
        </section>
      </main>
    </>
  );
}

createRoot(document.getElementById('app')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
