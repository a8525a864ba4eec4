// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AboutPanel } from './AboutPanel';
import { ConfirmDialog } from './ConfirmDialog';
import { pressTab } from './testing/pressTab';
import { UpdateDialog } from './UpdateDialog';
import type { UpdateSnapshot } from './updateController';
import { WinHeader } from './WinHeader';

afterEach(cleanup);

const snap = (phase: UpdateSnapshot['phase'], percent = 0): UpdateSnapshot => ({
  phase,
  version: '2.0.0',
  notes: 'line 1\nline 2',
  percent,
});

function dialog(phase: UpdateSnapshot['phase'], lang = 'en', percent = 0) {
  const handlers = { onAccept: vi.fn(), onDismiss: vi.fn(), onRetry: vi.fn(), onInstall: vi.fn() };
  render(<UpdateDialog snapshot={snap(phase, percent)} lang={lang} {...handlers} />);
  return handlers;
}

describe('UpdateDialog', () => {
  it.each([
    ['offered', ['Later', 'Update now']],
    ['downloading', []],
    ['ready', ['Install and Restart']],
    ['error', ['Later', 'Retry']],
  ] as const)('offers in %s the buttons %j', (phase, buttons) => {
    dialog(phase);
    expect(screen.queryAllByRole('button', { hidden: true }).map((b) => b.textContent)).toEqual(buttons);
  });

  it('shows nothing while idle', () => {
    dialog('idle');
    expect(document.querySelector('dialog')).toBeNull();
  });

  it.each([
    ['offered', 1],
    ['error', 1],
    ['downloading', 0],
    ['ready', 0],
  ] as const)('Escape in %s dismisses %d time(s)', (phase, times) => {
    const h = dialog(phase);
    fireEvent.keyDown(document.querySelector('dialog') as HTMLElement, { key: 'Escape' });
    expect(h.onDismiss).toHaveBeenCalledTimes(times);
  });

  it('speaks the chosen language, English for an unknown one', () => {
    dialog('downloading', 'ja', 42);
    expect(document.querySelector('dialog')?.textContent).toContain('新しいバージョン 2.0.0');
    expect(document.querySelector('dialog')?.textContent).toContain('アップデートをダウンロード中… 42%');
    cleanup();
    dialog('error', 'fr');
    expect(document.querySelector('dialog')?.textContent).toContain('Update download failed.');
  });
});

describe('WinHeader', () => {
  it('labels its buttons in the language and swaps Maximize for Restore', () => {
    const onMaximize = vi.fn();
    render(<WinHeader title="Birch Run" lang="de" maximized onMinimize={() => {}} onMaximize={onMaximize} onClose={() => {}} />);
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual([
      'Minimieren',
      'Wiederherstellen',
      'Schließen',
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Wiederherstellen' }));
    expect(onMaximize).toHaveBeenCalled();
  });

  it('leaves out the maximise button without a handler', () => {
    render(<WinHeader title="x" onMinimize={() => {}} onClose={() => {}} />);
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual(['最小化', '关闭']);
  });
});

describe('AboutPanel', () => {
  it('opens the report link with the subject encoded', () => {
    const onOpenUrl = vi.fn();
    const labels = {
      appName: 'App',
      version: 'Version',
      checkUpdate: 'Check',
      checking: 'Checking…',
      terms: 'Terms',
      privacy: 'Privacy',
      contact: 'Contact',
      report: 'Report',
    };
    render(<AboutPanel labels={labels} appName="Birch Run" version="" onOpenUrl={onOpenUrl} reportSubject="A & B?" />);
    expect(screen.getByText('v…')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    expect(onOpenUrl.mock.calls[0][0]).toMatch(/^mailto:[^?]+\?subject=A%20%26%20B%3F$/);
  });
});

describe('ConfirmDialog', () => {
  // A page behind the dialog with controls of its own, and the button that opens it.
  function Page({ open, onCancel }: { open: boolean; onCancel: () => void }) {
    return (
      <>
        <button type="button">behind 1</button>
        <button type="button">Delete…</button>
        <input name="behind" />
        <ConfirmDialog
          open={open}
          labels={{ title: 'Delete?', confirm: 'Delete', cancel: 'Cancel' }}
          onConfirm={() => {}}
          onCancel={onCancel}
        />
      </>
    );
  }

  it('keeps Tab inside while open and gives the focus back to its opener when closed', () => {
    const view = render(<Page open={false} onCancel={() => {}} />);
    const opener = screen.getByRole('button', { name: 'Delete…' });
    opener.focus();
    view.rerender(<Page open onCancel={() => {}} />);
    const box = document.querySelector('dialog') as HTMLElement;
    expect(box.contains(document.activeElement)).toBe(true);
    for (const shift of [false, true]) {
      for (let i = 0; i < 10; i++) {
        pressTab(shift);
        expect(box.contains(document.activeElement)).toBe(true);
      }
    }
    view.rerender(<Page open={false} onCancel={() => {}} />);
    expect(document.activeElement).toBe(opener);
  });
});
