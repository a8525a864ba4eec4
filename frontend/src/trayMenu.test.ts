import { describe, expect, test } from 'vitest';
import { prefersDarkTheme } from '../ui-kit';
import {
  readThemePreference,
  reportedHeight,
  startsChinese,
  trayItems,
} from './trayMenu';

describe('tray menu items', () => {
  test.each([
    [false, false, ['Pause watching', 'Preferences...', 'Quit']],
    [true, false, ['Resume watching', 'Preferences...', 'Quit']],
    [false, true, ['暂停监控', '首选项...', '退出']],
    [true, true, ['恢复监控', '首选项...', '退出']],
  ])('paused %s, Chinese %s', (paused, zh, labels) => {
    const items = trayItems(paused, zh);
    expect(items.map((i) => (i.sep ? '|' : i.action))).toEqual(['pause', '|', 'prefs', '|', 'quit']);
    expect(items.flatMap((i) => (i.sep ? [] : [i.label]))).toEqual(labels);
  });
});

test.each([
  [143.2, 146],
  [143, 145],
  [0, 2],
])('content %s px high reports %s', (content, reported) => {
  expect(reportedHeight(content)).toBe(reported);
});

test.each([
  ['light', 'light'],
  ['dark', 'dark'],
  ['system', 'system'],
  ['Light', 'system'],
  [null, 'system'],
])('stored theme %s reads as %s', (stored, preference) => {
  expect(readThemePreference(() => stored)).toBe(preference);
});

test('an unreadable storage means the system theme', () => {
  expect(
    readThemePreference(() => {
      throw new Error('denied');
    }),
  ).toBe('system');
});

// Both pages decide by this one rule.
test.each([
  ['light', true, false],
  ['dark', false, true],
  ['system', false, false],
  ['system', true, true],
  ['system', null, false],
  ['dark', null, true],
] as const)('preference %s with a dark system %s is dark: %s', (pref, dark, isDark) => {
  expect(prefersDarkTheme(pref, dark)).toBe(isDark);
});

test.each([
  ['zh-CN', true],
  ['ZH-tw', true],
  ['en-US', false],
  ['', false],
  [undefined, false],
])('web-view language %s starts Chinese: %s', (lang, zh) => {
  expect(startsChinese(lang)).toBe(zh);
});
