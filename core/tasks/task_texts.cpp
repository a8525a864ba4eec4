// Texts shipped inside the program. They are raw string literals so that the Lua and Markdown
// read here exactly as they land on disk: no escaping, and the byte content is what users and
// AI tools will see in a fresh task folder.
#include "core/tasks/task_texts.h"

namespace quillmat::tasks {

// The default script deliberately carries no guard against its own products: the common setup
// keeps the output folder outside the watch folder, and the comment warns about the other case.
const std::string_view DEFAULT_SCRIPT = R"LUA(-- quill_mat 任务脚本（默认模板，Lua 5.4）
--
-- 约定（完整说明见同一文件夹下的 AI_PROMPT.md）：
--   * 脚本没有文件 IO，所有写盘都由引擎完成。
--   * 每个已落地并保持稳定的文件调用一次 on_file(file)，
--     file = { path, name, stem, ext, size }，ext 为小写、不带点的扩展名。
--   * 宿主函数：
--       quillmat.probe(path)  返回 width, height, orientation, has_exif,
--                             date = {y, m, d}（优先取 EXIF，否则取 UTC 修改时间，永不为 nil）
--                             和 camera（文本或 nil）；文件损坏或不是图片时返回 nil。
--                             判断横竖图请比较 width 与 height，EXIF 方向为 5-8 时
--                             需先互换两者（见说明文档的配方 3）。
--       quillmat.log(msg)     写入运行日志。
--       quillmat.now()        当前 UTC 时间 {y, m, d, h, mi, s}。
--   * 操作：
--       { op = "convert", format = "webp" 或 "avif", quality = 1-100, max_kb = 整数或省略 }
--       { op = "save", dir = 文本或省略, name = 文本或省略 }
--     dir 相对于输出文件夹；name 只写主文件名，扩展名由引擎按当前缓冲的格式补上。
--   * 返回 nil 或空表表示跳过该文件；抛出错误则该文件进入失败通道。
--
-- 警告：如果输出文件夹位于监视文件夹之内（尤其是两者为同一文件夹），
-- 脚本必须按 file.ext 过滤自己的产物（例如转成 WebP 时，只在 file.ext ~= "webp"
-- 时才处理），否则落回监视文件夹的产物会被再次投递，形成无尽的连锁。

function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "convert", format = "webp", quality = 80, max_kb = 300 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// The text begins right after the opening parenthesis, so the heading is its first byte, and the
// line break before the closing delimiter belongs to it as well. The view points to a literal that
// lives as long as the program. Numbers such as 3 seconds, 100 log lines and 32 operations are
// plain prose here: nothing ties them to the engine, so a changed limit has to be changed by hand.
// The recipes are referred to by number, in this guide and in the comments of DEFAULT_SCRIPT, so
// recipe 3 must keep its place.
const std::string_view AI_PROMPT_ZH = R"MD(# quill_mat 任务脚本说明（AI 工具请先完整阅读本文档，再修改 script.lua）

## 你的职责

你负责维护本任务文件夹中的 `script.lua`，用 Lua 5.4 实现用户想要的图片处理。

- `task.toml` 记录监视文件夹、输出文件夹和启用开关，通常不需要改动。
- 文件夹名就是任务名，不要重命名本文件夹。

## 执行模型：脚本决策，引擎执行

- 每个已落地并保持稳定的文件，引擎都会调用一次 `on_file(file)`。
- 返回 `nil` 或空表 `{}`：跳过该文件。返回操作列表：引擎按顺序逐项执行。
- 脚本运行在沙箱中：没有文件 IO（`io`、`os`、`require`、`load`、`dofile` 都不存在），不能联网，也不能写死循环（有指令数、运行时间和内存上限，超出即按失败处理）。
- 所有写盘都由引擎完成：原子写入、重名时自动加 "-N" 后缀、按目标大小迭代调整编码参数。
- 第一次保存成功后，引擎会把源图归档到监视文件夹下的 `_originals`，脚本既看不到也无法影响这一步。
- 脚本报错或返回值不合法时，引擎会对该文件重试一次；仍然失败就把它移入监视文件夹下的 `_quillmat_failed`，程序本身不受影响。

> **警告：防止递归。** 如果输出文件夹位于监视文件夹之内（尤其是两者为同一文件夹），脚本必须按 `file.ext` 过滤掉自己产出的格式，例如输出 WebP 时在函数开头写 `if file.ext == "webp" then return nil end`。引擎不会替你做这层过滤；否则产物会被再次投递，不断被改名并越堆越多。

## file 对象（on_file 的参数）

| 字段 | 含义 |
|---|---|
| `file.path` | 完整路径（文本） |
| `file.name` | 带扩展名的文件名 |
| `file.stem` | 不带扩展名的主文件名 |
| `file.ext` | 小写、不带点的扩展名，例如 `"png"` |
| `file.size` | 文件大小（字节，整数） |

## 宿主 API

`quillmat.probe(path)` 读取图片元数据；文件损坏或不是图片时返回 `nil`。返回表的字段：

- `width`、`height`：原始像素尺寸（整数）。
- `orientation`：EXIF 方向码，1 表示正常，5 到 8 表示旋转了 90 度；比较 width 与 height 判断横图还是竖图（方向为 5 到 8 时先互换，见配方 3）。
- `has_exif`：是否带有 EXIF（布尔值）。
- `date = { y, m, d }`：拍摄日期。优先取 EXIF，没有时取文件修改时间（UTC），因此始终存在。
- `camera`：原始的厂商加型号文本，例如 `"Canon Canon EOS R5"`，没有针对路径做过清理。用作文件夹名之前先折叠空白：`(m.camera or "unknown"):gsub("%s+", "-")`。没有 EXIF 时为 `nil`，写成 `(m.camera or "unknown")` 即可得到兜底值。注意 `gsub` 还会返回替换次数，先赋给一个局部变量再使用。

`quillmat.log(msg)`：向运行日志写一行。

`quillmat.now()`：返回当前 UTC 时间 `{ y, m, d, h, mi, s }`。

## 操作（返回表中的每一项）

各操作按顺序作用于“当前缓冲”，它最初就是源图。

**convert**：`{ op = "convert", format = "webp"|"avif", quality = 1..100, max_kb = 整数|nil }`

- 把当前缓冲转码。`format` 和 `quality` 必填。
- `max_kb` 可选，是以 KB 计的大小上限；为了满足它，引擎会逐步降低质量。

**scale**：`{ op = "scale", max_edge = 整数|nil, max_width = 整数|nil, max_height = 整数|nil }`

- 按最长边、宽或高等比缩放当前缓冲，至少给出一项；同时给出多项时，取最严格的那个比例。
- 只缩小、不放大。所有限制都已满足时缓冲保持原样，随后的 save 按当前缓冲的格式写出。
- 缩放之后，当前缓冲是质量 90 的 WebP，之后的 convert 作用于缩放后的图。
- 典型用法：`{ op = "scale", max_edge = 1500 }`，给电商图片限制长边。

**save**：`{ op = "save", dir = string|nil, name = string|nil }`

- 把当前缓冲写入输出文件夹。
- `dir` 相对于输出文件夹，可以包含子文件夹，如 `"2026/05"`；不能是绝对路径，不能含 `..`，也不能进入保留文件夹 `_originals` 或 `_quillmat_failed`。
- `name` 只写主文件名，扩展名由引擎按当前缓冲的格式补上；通常省略。
- 常见写法是用探测到的日期拼出年月目录：`string.format("%04d/%02d", m.date.y, m.date.m)`。

## 配方骨架

### 1. 按拍摄日期分目录

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
```

### 2. 按最小尺寸过滤（宽小于 1000 跳过）

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  if m.width < 1000 then return nil end
  return {
    { op = "convert", format = "avif", quality = 70 },
    { op = "save" },
  }
end
```

### 3. 横竖图分目录

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  local w, h = m.width, m.height
  if m.orientation >= 5 and m.orientation <= 8 then
    w, h = h, w -- 旋转了 90 度，显示时宽高互换
  end
  local dir = "portrait"
  if w > h then dir = "landscape" end
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = dir },
  }
end
```

### 4. 缩放到平台限制（scale）

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  return {
    { op = "scale", max_edge = 1500 }, -- 长边不超过 1500，只缩不放
    { op = "convert", format = "webp", quality = 82 },
    { op = "save" },
  }
end
```

## 语法约束与自查

- 只能使用 base、table、string、math、utf8 这几个库。
- 标识符（变量名、函数名、字段名）不能用中文；字符串里写中文没有问题。
- 脚本是无状态的：每个文件都在全新的虚拟机中运行，不要依赖在文件之间保留的全局变量。
- 每次运行（顶层代码加一次 `on_file`）最多 3 秒；`quillmat.log` 与 `print` 合计最多写 100 行，每行最多 2000 字节，超出的行被丢弃、过长的行被截断；`on_file` 最多返回 32 个操作，更长的列表按返回值非法处理。
- 修改后运行配套命令 `quillmat task validate <任务名>` 检查脚本。报错会带行号，逐条修正后再次运行，直到输出 ok 为止。
)MD";

// Covers the same contract as AI_PROMPT_ZH, so a change to an operation, a field or a limit has to
// be made in both texts. They are not line-for-line equal: the Chinese guide also has a fourth
// recipe, for scaling, and a typical use of `scale`. Here too the orientation field points to
// recipe 3 by number. The Lua samples must remain complete scripts that can be copied, with the
// probe result tested for nil before its fields are used.
const std::string_view AI_PROMPT_EN = R"MD(# quill_mat Task Script Guide (AI tools: read this document fully before editing script.lua)

## Your Role

You maintain `script.lua` in this task folder and implement the user's image processing in Lua 5.4.

- `task.toml` holds the watch folder, the output folder and the on/off switch; it normally needs no change.
- The folder name is the task name. Do not rename this folder.

## Execution Model: Script Decides, Engine Acts

- The engine calls `on_file(file)` once for every file that has landed and stayed stable.
- Return `nil` or an empty table `{}` to skip the file. Return a list of operations and the engine executes them in order.
- The script runs in a sandbox: no file IO (`io`, `os`, `require`, `load` and `dofile` do not exist), no network, and no endless loops (there are instruction, time and memory limits; exceeding them counts as a failure).
- Every write to disk is done by the engine: atomic writes, an automatic "-N" suffix on name conflicts, and iterating the encoding size towards a target.
- After the first successful save the engine archives the source image into `_originals` of the watch folder. The script can neither see nor influence this.
- If the script raises an error or returns an invalid value, the engine retries the file once and then moves it into `_quillmat_failed` of the watch folder. The program itself is unaffected.

> **Warning: avoid recursion.** When the output folder lies inside the watch folder (above all when both are the same folder), the script must filter out the formats it produces by `file.ext`, for example `if file.ext == "webp" then return nil end` at the top of `on_file` when it outputs WebP. The engine does not do this filtering for you; without it the products are delivered to the script again and again.

## The file Object (argument of on_file)

| field | meaning |
|---|---|
| `file.path` | full path (text) |
| `file.name` | file name with extension |
| `file.stem` | main name without extension |
| `file.ext` | lower-case extension without the dot, for example `"png"` |
| `file.size` | size in bytes (integer) |

## Host API

`quillmat.probe(path)` reads the image metadata and returns `nil` on failure (a broken file or not an image). Fields of the returned table:

- `width`, `height`: original pixel size (integers).
- `orientation`: EXIF orientation code; 1 is normal, 5 to 8 mean a 90 degree rotation. Compare width and height to decide landscape or portrait (swap them first for 5 to 8, see recipe 3).
- `has_exif`: whether the file carries EXIF (boolean).
- `date = { y, m, d }`: shooting date. EXIF first, the file's modification time in UTC as fallback, so it is always present.
- `camera`: the raw make and model text, for example `"Canon Canon EOS R5"`, not cleaned for use in paths. Fold white space with `(m.camera or "unknown"):gsub("%s+", "-")` before using it as a folder name. It is `nil` when there is no EXIF. Note that `gsub` also returns a count, so assign the result to a local variable first.

`quillmat.log(msg)`: writes one line to the run log.

`quillmat.now()`: returns the current UTC time as `{ y, m, d, h, mi, s }`.

## Operations (each item of the returned list)

Operations work in order on the "current buffer", which starts out as the source image.

**convert**: `{ op = "convert", format = "webp"|"avif", quality = 1..100, max_kb = integer|nil }`

- Transcodes the current buffer. `format` and `quality` are required.
- `max_kb` is an optional size cap in KB; to meet it the engine lowers the quality.

**scale**: `{ op = "scale", max_edge = integer|nil, max_width = integer|nil, max_height = integer|nil }`

- Scales the current buffer in proportion by longest edge, width or height. Give at least one; when several are given, the strictest ratio wins.
- Shrinks only, never enlarges. When all limits are already met the buffer stays as it is, and a following save writes the current buffer's format.
- After scaling, the current buffer is WebP at quality 90, so a later convert works on the scaled image.

**save**: `{ op = "save", dir = string|nil, name = string|nil }`

- Writes the current buffer into the output folder.
- `dir` is relative to the output folder and may contain sub-folders such as `"2026/05"`. It must never be absolute, never contain `..`, and never enter the reserved folders `_originals` or `_quillmat_failed`.
- `name` is the main name only; the engine appends the current buffer's extension. Usually left out.
- A common idiom builds `dir` from the probed date: `string.format("%04d/%02d", m.date.y, m.date.m)`.

## Recipe Skeletons

### 1. Organize by shooting date

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
```

### 2. Filter by minimum size (skip width < 1000)

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  if m.width < 1000 then return nil end
  return {
    { op = "convert", format = "avif", quality = 70 },
    { op = "save" },
  }
end
```

### 3. Split landscape / portrait

```lua
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  local w, h = m.width, m.height
  if m.orientation >= 5 and m.orientation <= 8 then
    w, h = h, w -- rotated by 90 degrees: displayed width and height are swapped
  end
  local dir = "portrait"
  if w > h then dir = "landscape" end
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = dir },
  }
end
```

## Syntax Constraints & Self-check

- Only the base, table, string, math and utf8 libraries are available.
- Identifiers (names of variables, functions and fields) must not be Chinese; Chinese text inside strings is fine.
- Scripts are stateless: every file runs in a fresh virtual machine, so never rely on globals carried over between files.
- One run (the top-level code plus one `on_file` call) may take at most 3 seconds; `quillmat.log` and `print` together may write at most 100 lines of at most 2,000 bytes each (further lines are dropped, longer ones cut); `on_file` may return at most 32 operations, and a longer list counts as an invalid return value.
- After editing, run the companion command `quillmat task validate <task name>` to check the script. Errors carry line numbers; fix them and run it again until it prints ok.
)MD";

}  // namespace quillmat::tasks
