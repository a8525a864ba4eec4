// The back end writes its user-facing messages in Chinese. A non-Chinese interface rewrites the
// known ones into English; anything else is shown as it came.

type Row = [pattern: RegExp, english: string];

const MESSAGES: Row[] = [
  [/^任务目录已存在: (.*)$/s, 'Task directory already exists: $1'],
  [/^任务名含非法字符 "(.*)": (.*)$/s, 'Task name contains illegal character "$1": $2'],
  [/^任务名不能是 "(.*?)" 或 "(.*?)"/, 'Task name cannot be "$1" or "$2"'],
  [/^任务名不能为空/, 'Task name cannot be empty'],
  [/^任务不存在: (.*)$/s, 'Task not found: $1'],
  [/^输入目录与输出目录不能为空/, 'Watch and output directories are required'],
  [/^读取 script\.lua 失败: (.*)$/s, 'Failed to read the task script: $1'],
  [/^脚本校验失败: (.*)$/s, 'Script validation failed: $1'],
  [/^监控目录暂无样例文件，先放一个图片再试跑/, 'No sample file in the watch directory yet — drop an image in first, then dry run'],
  [/^试跑失败: (.*)$/s, 'Dry run failed: $1'],
  [/^未知模板 id: (.*?)(?:（用 quillmat task templates 查看全部）)?$/s, 'Unknown template id: $1'],
  [/^引擎已由 quillmat watch 运行$/, 'The engine is already running outside this app'],
  [/^写入 script\.lua 失败: (.*)$/s, 'Failed to write the task script: $1'],
  [/^删除任务目录失败/, 'Failed to delete the task directory'],
];

const DRY_RUN: [string, string][] = [
  ['跳过（脚本返回空）', 'Skip (script returned nothing)'],
  ['convert: 转码为 ', 'convert: transcode to '],
  ['save: 写入输出目录，文件名前缀 ', 'save: write to output root, name prefix '],
  ['save: 写入输出目录/', 'save: write to output/'],
  ['save: 写入输出目录', 'save: write to output root'],
  ['，质量 ', ', quality '],
  ['，体积上限 不限', ', size cap unlimited'],
  ['，体积上限 ', ', size cap '],
];

export function translateMessage(message: string, lang: string): string {
  if (lang === 'zh') return message;
  for (const [pattern, english] of MESSAGES) {
    const m = pattern.exec(message);
    if (!m) continue;
    // Filled by hand: a captured "$&" or "$1" must stay literal text.
    const replaced = english.replace(/\$(\d)/g, (_, i: string) => m[Number(i)] ?? '');
    return replaced + message.slice(m[0].length);
  }
  return message;
}

export function translateDryRunLine(line: string, lang: string): string {
  if (lang === 'zh') return line;
  let out = line;
  for (const [from, to] of DRY_RUN) {
    const at = out.indexOf(from);
    if (at >= 0) out = out.slice(0, at) + to + out.slice(at + from.length);
  }
  return out;
}
