import { describe, expect, it } from 'vitest';
import { fileName, kb, savedText, timeFormat, timeText } from './format';

describe('history texts', () => {
  it.each([
    [1000, 600, '-40%'],
    [1000, 1500, '+50%'],
    [1000, 1000, '0%'],
    [0, 10, '—'],
    [1000, 995, '-1%'],
    [1000, 1005, '0%'],
    [1000, 0, '-100%'],
  ])('saved of %d → %d bytes reads %s', (orig, result, text) => {
    expect(savedText(orig, result)).toBe(text);
  });

  it.each([
    [1536, '1.5 KB'],
    [0, '0.0 KB'],
    [1024 * 1024, '1024.0 KB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(kb(bytes)).toBe(text);
  });

  it.each([
    ['/a/b/c.png', 'c.png'],
    ['C:\\pics\\d.jpg', 'd.jpg'],
    ['/mixed\\x/y.webp', 'y.webp'],
    ['plain.png', 'plain.png'],
    ['', ''],
  ])('the file name of %j is %j', (path, name) => {
    expect(fileName(path)).toBe(name);
  });

  it.each([
    ['2026-03-01 14:05:09+08:00', 'en', 'UTC', '03/01/2026, 06:05:09'],
    ['2026-03-01 14:05:09', 'en', 'UTC', '03/01/2026, 14:05:09'],
    ['2026-03-01 14:05:09', 'de', 'Asia/Shanghai', '03/01/2026, 22:05:09'],
    ['2026-03-01 14:05:09-05:30', 'zh', 'UTC', '2026/03/01 19:35:09'],
    ['not a time', 'en', 'UTC', 'not a time'],
  ])('shows %s (%s, zone %s) as %s', (ts, lang, zone, text) => {
    expect(timeText(ts, timeFormat(lang, zone))).toBe(text);
  });
});
