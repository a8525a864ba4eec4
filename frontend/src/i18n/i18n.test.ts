import { describe, expect, it } from 'vitest';
import { createLangStore } from '../../ui-kit';
import { DICT } from './index';
import { translateDryRunLine, translateMessage } from './messages';
import { categoryLabel, templateTexts, type TemplateInfo } from './templates';

describe('dictionary', () => {
  it('has every English key, with text, in every language and nothing more', () => {
    const keys = Object.keys(DICT.en).sort();
    for (const lang of ['zh', 'de', 'ja', 'es']) {
      expect(Object.keys(DICT[lang]).sort(), lang).toEqual(keys);
      for (const k of keys) expect(DICT[lang][k], `${lang} ${k}`).not.toBe('');
    }
  });

  it('keeps the placeholders of the English text in every language', () => {
    const names = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();
    for (const lang of ['zh', 'de', 'ja', 'es']) {
      for (const [k, en] of Object.entries(DICT.en)) {
        expect(names(DICT[lang][k]), `${lang} ${k}`).toEqual(names(en));
      }
    }
  });

  it.each([
    ['en', 'hist.th.time', 'Time'],
    ['en', 'ai.invalidTitle', 'Generated content failed validation:\n{err}\n'],
    ['en', 'upd.upToDate', "You're on the latest version."],
    ['zh', 'migrate.report', '迁移完成：成功 {ok} 个，跳过 {skipped} 个：\n{list}'],
    ['zh', 'task.deleteConfirm', '确定删除任务「{name}」？整个任务目录（含脚本）将被删除。'],
    ['zh', 'hist.th.kbOut', '果KB'],
    ['de', 'editor.close', 'Abbrechen'],
    ['es', 'editor.close', 'Cerrar'],
    ['ja', 'task.runNowDone', 'タスク「{name}」: {n} 件のファイルを処理しました'],
  ])('%s %s reads exactly as written', (lang, key, text) => {
    expect(DICT[lang][key]).toBe(text);
  });

  it('fills a German text with the task name and count', () => {
    const store = createLangStore({ dict: DICT, storage: null, navigator: null, defaultLang: 'de' });
    expect(store.t('task.runNowDone', { name: 'pics', n: 3 })).toBe('Aufgabe "pics": 3 Datei(en) verarbeitet');
    expect(store.t('no.such.key')).toBe('no.such.key');
  });
});

describe('translateMessage', () => {
  it.each([
    ['任务目录已存在: /d/tasks/pics', 'Task directory already exists: /d/tasks/pics'],
    ['任务名含非法字符 "/": a/b', 'Task name contains illegal character "/": a/b'],
    // The back end's own text for the names "." and "..".
    ['任务名不能是 "." 或 ".."', 'Task name cannot be "." or ".."'],
    ['任务名不能为空', 'Task name cannot be empty'],
    ['任务不存在: 猫 pics', 'Task not found: 猫 pics'],
    ['输入目录与输出目录不能为空', 'Watch and output directories are required'],
    ['读取 script.lua 失败: No such file', 'Failed to read the task script: No such file'],
    ['脚本校验失败: line 1\nline 2', 'Script validation failed: line 1\nline 2'],
    ['监控目录暂无样例文件，先放一个图片再试跑', 'No sample file in the watch directory yet — drop an image in first, then dry run'],
    ['试跑失败: boom', 'Dry run failed: boom'],
    ['未知模板 id: nope（用 quillmat task templates 查看全部）', 'Unknown template id: nope'],
    ['未知模板 id: nope', 'Unknown template id: nope'],
    ['引擎已由 quillmat watch 运行', 'The engine is already running outside this app'],
    ['写入 script.lua 失败: disk full', 'Failed to write the task script: disk full'],
    ['删除任务目录失败: Permission denied (os error 13)', 'Failed to delete the task directory: Permission denied (os error 13)'],
    ['任务目录已存在: $1 and $&', 'Task directory already exists: $1 and $&'],
    ['未配置 API Key(设置 → AI)', '未配置 API Key(设置 → AI)'],
    ['脚本校验失败 without colon', '脚本校验失败 without colon'],
  ])('rewrites %j for an English interface', (message, english) => {
    expect(translateMessage(message, 'en')).toBe(english);
    expect(translateMessage(message, 'de')).toBe(english);
    expect(translateMessage(message, 'zh')).toBe(message);
  });
});

describe('translateDryRunLine', () => {
  it.each([
    ['跳过（脚本返回空）', 'Skip (script returned nothing)'],
    ['save: 写入输出目录', 'save: write to output root'],
    ['save: 写入输出目录/2024/05', 'save: write to output/2024/05'],
    ['save: 写入输出目录，文件名前缀 thumb_', 'save: write to output root, name prefix thumb_'],
    ['convert: 转码为 webp，质量 80，体积上限 300KB', 'convert: transcode to webp, quality 80, size cap 300KB'],
    ['convert: 转码为 avif，质量 60，体积上限 不限', 'convert: transcode to avif, quality 60, size cap unlimited'],
    ['scale: max_edge 1500', 'scale: max_edge 1500'],
  ])('turns %j into English', (line, english) => {
    expect(translateDryRunLine(line, 'ja')).toBe(english);
    expect(translateDryRunLine(line, 'zh')).toBe(line);
  });
});

describe('template texts', () => {
  const tpl: TemplateInfo = {
    id: 'webp-default',
    category: 'compress',
    category_name: '压缩转码',
    name: 'WebP 压缩',
    description: '描述',
    use_cases: ['用途'],
    tags: ['标签'],
  };

  it('uses the English texts for every interface but Chinese', () => {
    expect(templateTexts(tpl, 'es').name).toBe('WebP compress + monthly archive');
    expect(templateTexts(tpl, 'es').tags).toEqual(['WebP', 'Compress', 'Monthly archive']);
    expect(templateTexts(tpl, 'zh')).toEqual({ name: 'WebP 压缩', description: '描述', use_cases: ['用途'], tags: ['标签'] });
    expect(templateTexts({ ...tpl, id: 'constructor' }, 'en').name).toBe('WebP 压缩');
  });

  it.each([
    ['organize', '整理归档', 'es', 'Organize'],
    ['organize', '整理归档', 'zh', '整理归档'],
    ['newcat', '新类', 'en', '新类'],
    ['toString', 'toString', 'en', 'toString'],
  ])('labels the category %s (%s) in %s as %s', (category, name, lang, label) => {
    expect(categoryLabel(category, name, lang)).toBe(label);
  });
});
