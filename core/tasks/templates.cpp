/*
 * Holds the built-in task templates and creates tasks from them. Each Lua script is a string
 * constant that one entry of a static table pairs with an id, a category code and display texts;
 * listing copies entries into TemplateInfo and then JSON, leaving the script out. Creating a task
 * looks up the template, lets create_task_dir build a complete default task, and then overwrites
 * the script and, for English, the guide. The table is built once and never changes, so pointers
 * and views into it stay valid while the program runs.
 */
#include "core/tasks/templates.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/tasks/task_texts.h"
#include "core/tasks/tasks.h"
#include "core/base/utf8.h"

namespace quillmat::tasks {

namespace fs = std::filesystem;

namespace {

// The scripts are raw literals so that they read here exactly as they land in script.lua.
constexpr std::string_view SCRIPT_WEBP_DEFAULT = R"LUA(-- 模板：webp-default（WebP 压缩 + 按月归档）
-- 把图片转成 WebP（质量 80，目标不超过 300KB），按拍摄年月分目录存放，例如 2024/05/。
-- 已是 WebP 的文件原样跳过，避免重复压缩；GIF 也跳过，免得动图被压成静态图。
-- 最常用的通用模板：聊天图、截图、相机照片的日常归档瘦身都适用。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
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

// Unlike the templates that call probe, this one looks only at the extension, so a damaged file or
// a non-image still gets the convert list and is not skipped by the script.
constexpr std::string_view SCRIPT_MINIMAL = R"LUA(-- 模板：minimal（最简脚本）
-- 全部图片转成 WebP（质量 80），直接放进输出文件夹的根目录。
-- 只返回一个 convert，连 save 都不用写：操作表里没有 save 时，
-- 引擎会在末尾自动补一个保存到输出根目录的 save。
-- 已是 WebP 的文件和 GIF 动图跳过。适合第一次上手，先把流程跑通。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  return {
    { op = "convert", format = "webp", quality = 80 },
  }
end
)LUA";

// This is an allow list, where most of the others name the formats to skip. The two tests must be
// joined by `and`: with `or`, every extension differs from at least one of the two names, and even
// JPEG files would be skipped.
constexpr std::string_view SCRIPT_JPG_TO_WEBP = R"LUA(-- 模板：jpg-to-webp（只压 JPEG）
-- 只把 jpg/jpeg 转成 WebP（质量 80），按拍摄年月分目录存放。
-- PNG、GIF、WebP 等其它格式一律原样跳过：透明通道和动图都不会被误伤。
-- 网站素材处理最稳的默认做法：相机拍的 JPEG 压缩，UI 截图不动。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext ~= "jpg" and file.ext ~= "jpeg" then
    return nil -- 不是 JPEG：保护透明图与动图，原样跳过
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// The limit works out to 512000 bytes and the comparison is strict: a file of 511999 bytes is
// skipped and one of exactly 512000 is converted. The size test stands before probe, so small
// files are turned away without being probed.
constexpr std::string_view SCRIPT_OVERSIZE_SLIM = R"LUA(-- 模板：oversize-slim（大图瘦身）
-- 只处理原始体积超过 500KB 的图片：转成 WebP（质量 82，目标不超过 500KB），按拍摄年月归档。
-- 小图和已经压缩过的图原样跳过，适合相册目录、聊天接收目录的长期增量瘦身。
-- WebP 与 GIF 也跳过：前者已经压过，后者是动图。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

local MIN_BYTES = 500 * 1024

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  if file.size < MIN_BYTES then
    return nil -- 小图不动
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "convert", format = "webp", quality = 82, max_kb = 500 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// The steps are those of webp-default; only the numbers differ, with quality 85 instead of 80 and
// a cap of 500 instead of 300. The script merely states the cap; lowering the quality is left to
// the engine.
constexpr std::string_view SCRIPT_WEBP_MAXKB = R"LUA(-- 模板：webp-maxkb（硬体积达标）
-- 转成 WebP，质量从 85 起步，硬上限 500KB：超出时引擎会自动逐步降低质量，
-- 最低降到 40，直到体积达标为止。结果按拍摄年月分目录存放。
-- 为「必须压到 N KB 以内才能上传」的场景设计：论坛附件、工单图片、邮件附件。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "convert", format = "webp", quality = 85, max_kb = 500 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// The operations run in list order, so scale must precede convert for the encoder to receive the
// reduced picture. A longest edge of 3000 px comes down to 1500, while one of 1200 stays as it is.
constexpr std::string_view SCRIPT_ECOMMERCE_MAXEDGE = R"LUA(-- 模板：ecommerce-maxedge（电商主图规格化）
-- 先把最长边缩到 1500px 以内（scale 只缩不放，小图保持原尺寸），
-- 再转成 WebP（质量 82），按拍摄年月分目录存放。
-- 适合电商与内容平台上传图的统一尺寸、店铺素材批量规格化。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "scale", max_edge = 1500 },
    { op = "convert", format = "webp", quality = 82 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// A width of 1000 passes and 999 is skipped. The test uses the probed width alone, without looking
// at height or orientation, so a 900 by 4000 picture is left out too. The bare save spells out
// what the minimal template leaves to the engine.
constexpr std::string_view SCRIPT_AVIF_HIRES = R"LUA(-- 模板：avif-hires（AVIF 高清转码）
-- 把宽度至少 1000px 的图片转成 AVIF（质量 70），直接放进输出根目录。
-- 宽不足 1000px 的缩略图、截图类小图跳过，只保留高清素材。
-- 已是 AVIF 的文件和 GIF 动图也跳过。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "avif" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  if m.width < 1000 then
    return nil -- 小图不收
  end
  return {
    { op = "convert", format = "avif", quality = 70 },
    { op = "save" },
  }
end
)LUA";

// The product is compared, not either edge: 1600 by 1250 is exactly 2000000 and goes to AVIF,
// while 1600 by 1200 is 1920000 and goes to WebP. The folder is worked out before the branch so
// that both results of one month land together.
constexpr std::string_view SCRIPT_SMART_WEBP = R"LUA(-- 模板：smart-webp（按尺寸智能分流）
-- 大图（不少于 200 万像素）转 AVIF（质量 70）求高压缩，
-- 小图转 WebP（质量 90）保画质；两种结果都按拍摄年月分目录存放。
-- 演示一个脚本如何按条件返回不同的操作表。已是 AVIF/WebP 的文件和 GIF 动图跳过。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

local BIG_PIXELS = 2000000

function on_file(file)
  if file.ext == "avif" or file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  local dir = string.format("%04d/%02d", m.date.y, m.date.m)
  if m.width * m.height >= BIG_PIXELS then
    return {
      { op = "convert", format = "avif", quality = 70 },
      { op = "save", dir = dir },
    }
  end
  return {
    { op = "convert", format = "webp", quality = 90 },
    { op = "save", dir = dir },
  }
end
)LUA";

// There is no extension filter, so GIF and WebP files are filed too as long as probe can read
// them. The zero padding turns 2024, 5, 7 into "2024/05/07", which makes folders sort by name in
// date order.
constexpr std::string_view SCRIPT_DATE_ORGANIZE = R"LUA(-- 模板：date-organize（仅归档不转码）
-- 不转码、不压缩：按拍摄日期把图片原样复制到 年/月/日 目录，例如 2024/05/17/。
-- 复制完成后，引擎会把原图移入监视文件夹的 _originals。
-- 适合手机照片、扫描件、票据截图等不宜重新编码的图片。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "save", dir = string.format("%04d/%02d/%02d", m.date.y, m.date.m, m.date.d) },
  }
end
)LUA";

// KNOWN serves as a set: a missing key reads as nil in Lua, so "heic" keeps the initial "other".
// The extension itself becomes the folder name, which is why "jpg" and "jpeg" end up in separate
// folders.
constexpr std::string_view SCRIPT_EXT_SORT = R"LUA(-- 模板：ext-sort（格式分流归档）
-- 不转码：按扩展名把文件原样复制进同名子目录（jpg/、jpeg/、png/、gif/、webp/、avif/），
-- 其它扩展名一律进 other/。混杂目录一键归类，也是 GIF 动图的安全去处。
-- 不调用 probe，所以非图片文件也会被归进 other/。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

local KNOWN = { jpg = true, jpeg = true, png = true, gif = true, webp = true, avif = true }

function on_file(file)
  local dir = "other"
  if KNOWN[file.ext] then
    dir = file.ext
  end
  return {
    { op = "save", dir = dir },
  }
end
)LUA";

// A 4000 by 3000 photo with orientation 6 becomes w = 3000 and h = 4000 after the swap and goes to
// portrait/; without the swap it would count as landscape. Equal sides match neither branch and
// keep the initial "square".
constexpr std::string_view SCRIPT_LANDSCAPE_PORTRAIT = R"LUA(-- 模板：landscape-portrait（横竖图分目录）
-- 转成 WebP（质量 80），横图进 landscape/，竖图进 portrait/，正方形进 square/。
-- EXIF 方向为 5-8 的照片显示时旋转了 90°，判断横竖前先互换宽高。
-- 适合封面图与详情图的整理、横屏与竖屏壁纸的分类。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  local w, h = m.width, m.height
  if m.orientation >= 5 and m.orientation <= 8 then
    w, h = h, w
  end
  local dir = "square"
  if w > h then
    dir = "landscape"
  elseif w < h then
    dir = "portrait"
  end
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = dir },
  }
end
)LUA";

// The fallback to "unknown" has to come before gsub, which raises an error on nil. The pattern
// matches whole runs of whitespace, so "Cam  X1" with two spaces gives "Cam-X1" with one dash.
// gsub also returns a replacement count, which the single local drops.
constexpr std::string_view SCRIPT_CAMERA_ORGANIZE = R"LUA(-- 模板：camera-organize（按相机分目录）
-- 转成 WebP（质量 80），按相机型号分目录存放；相机名中的空白换成 "-"，
-- 没有 EXIF 相机信息的图片归入 unknown/。
-- 适合多机位拍摄后按机身归档、按拍摄设备筛选素材。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  local camera = string.gsub(m.camera or "unknown", "%s+", "-")
  return {
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = camera },
  }
end
)LUA";

// Having EXIF data does not guarantee a camera name, so the "unknown" fallback is still needed
// after the has_exif test; such a picture goes to a folder like unknown/2024/05.
constexpr std::string_view SCRIPT_HAS_EXIF_ONLY = R"LUA(-- 模板：has-exif-only（相机原图精选）
-- 只处理带 EXIF 的图（相机、手机原图）；网图、截图、聊天图没有 EXIF，自动跳过。
-- 转成 AVIF（质量 75），按 相机/年/月 分目录存放，例如 Canon-EOS-R5/2024/05/。
-- 已是 AVIF 的文件和 GIF 动图也跳过。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "avif" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  if not m.has_exif then
    return nil -- 没有 EXIF：不是原片
  end
  local camera = string.gsub(m.camera or "unknown", "%s+", "-")
  return {
    { op = "convert", format = "avif", quality = 75 },
    { op = "save", dir = camera .. "/" .. string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// Swapping the sides leaves the product unchanged, so it affects only the choice of folder and not
// the pixel limit. 4000 by 3000 is exactly 12000000 and passes; 3999 by 3000 is 11997000 and is
// skipped. A square picture stays in portrait/, since only w > h changes the initial value.
constexpr std::string_view SCRIPT_MP_FILTER = R"LUA(-- 模板：mp-filter（高像素精选）
-- 只处理不少于 1200 万像素（宽×高，按 EXIF 方向校正后）的图，
-- 转成 AVIF（质量 72），横图进 landscape/，其余进 portrait/。
-- 截图、缩略图等小图自动跳过；已是 AVIF 的文件和 GIF 动图也跳过。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

local MIN_PIXELS = 12000000

function on_file(file)
  if file.ext == "avif" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  local w, h = m.width, m.height
  if m.orientation >= 5 and m.orientation <= 8 then
    w, h = h, w
  end
  if w * h < MIN_PIXELS then
    return nil -- 像素不够
  end
  local dir = "portrait"
  if w > h then
    dir = "landscape"
  end
  return {
    { op = "convert", format = "avif", quality = 72 },
    { op = "save", dir = dir },
  }
end
)LUA";

// The position of the first save is what makes it a copy of the original: it runs while the buffer
// still holds the input. Placed after convert, it would store the WebP in backup/ as well.
constexpr std::string_view SCRIPT_DUAL_OUTPUT = R"LUA(-- 模板：dual-output（原图副本 + WebP 双输出）
-- 同一张图两个去向：先把原图副本存进 backup/，再转成 WebP（质量 80）按拍摄年月归档。
-- 操作表里的多个 save 按顺序执行，每个 save 保存的是当时缓冲里的文件。
-- 适合既要压缩版、又不敢删原图的保守归档。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "save", dir = "backup" },
    { op = "convert", format = "webp", quality = 80 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
)LUA";

// Each convert needs its own save before the next one, because the second convert replaces the
// AVIF in the buffer. As the WebP is made from that AVIF, it also carries the losses of the first
// encoding, whatever its own quality setting.
constexpr std::string_view SCRIPT_DUAL_FORMAT = R"LUA(-- 模板：dual-format（AVIF + WebP 双格式分发）
-- 同一张图同时产出 AVIF（质量 70，省空间）进 avif/，WebP（质量 82，兼容兜底）进 webp/。
-- 缓冲是线性的：第二个 convert 以刚生成的 AVIF 为输入。
-- 适合图床、CDN 的多格式分发。已是 AVIF/WebP 的文件和 GIF 动图跳过。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "avif" or file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "convert", format = "avif", quality = 70 },
    { op = "save", dir = "avif" },
    { op = "convert", format = "webp", quality = 82 },
    { op = "save", dir = "webp" },
  }
end
)LUA";

// The sizes must go from large to small, since scale never enlarges: with 320 first, the save
// meant for 1600 would also store a 320 px picture. A longest edge of 4000 gives 1600 and then
// 320; one of 1000 is stored at 1000 and then 320.
constexpr std::string_view SCRIPT_THUMB_PAIR = R"LUA(-- 模板：thumb-pair（原图备份 + 缩略图）
-- 先缩到最长边 1600px，存进 年/月 目录作标准版；再缩到 320px，存进 thumb/ 作缩略图；
-- 最后以文件名 orig 再存一份进 backup/。
-- 注意缓冲是线性的：scale 之后的每个 save 保存的都是当时缩小后的图，
-- 所以 backup/orig 存的是 320px 的缩略图，不是原图；要留原图，请把它的 save 移到最前面。
-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查

function on_file(file)
  if file.ext == "webp" or file.ext == "gif" then
    return nil
  end
  local m = quillmat.probe(file.path)
  if m == nil then
    return nil -- 损坏或不是图片：跳过
  end
  return {
    { op = "scale", max_edge = 1600 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
    { op = "scale", max_edge = 320 },
    { op = "save", dir = "thumb" },
    { op = "save", dir = "backup", name = "orig" },
  }
end
)LUA";

// Pairs the code stored in a template with the text shown to the user. Both are views of string
// literals, so nothing needs freeing.
struct Category {
    std::string_view code;
    std::string_view name;
};

// The codes must match the category strings used in table() letter for letter; a code without an
// entry here is shown raw by category_name.
constexpr std::array<Category, 4> CATEGORIES = {{
    {"compress", "压缩转码"},
    {"organize", "归档整理"},
    {"filter", "精选过滤"},
    {"multiout", "多路输出"},
}};

// Built on the first call and kept until the program ends; C++ makes that first initialisation
// safe when several threads arrive at once. Fields are given by position: id, category, title,
// description, use cases, tags, script. Neighbouring texts that trade places would still compile,
// so check the order when adding an entry. Ids must be unique because find_template stops at the
// first match, and the order here is the order in which list_templates shows them.
const std::vector<TaskTemplate>& table() {
    static const std::vector<TaskTemplate> templates = {
        {
            "webp-default",
            "compress",
            "WebP 压缩 + 按月归档",
            "转 WebP（质量 80、目标 ≤300KB），按拍摄年月分目录存放。最常用的通用模板。",
            {"微信/QQ 收到的图、截图定期归档瘦身", "相机/手机照片导出后统一压缩并按月整理", "网站/博客素材预处理：原图进目录，WebP 自动产出"},
            {"WebP", "压缩", "按月归档"},
            SCRIPT_WEBP_DEFAULT,
        },
        {
            "minimal",
            "compress",
            "最简脚本（入门）",
            "全部图片 → WebP 直接放输出根。展示脚本可以多简单：convert-only，连 save 都不用写。",
            {"第一次上手：先跑通流程", "极简需求：无脑全转 WebP"},
            {"WebP", "入门", "极简"},
            SCRIPT_MINIMAL,
        },
        {
            "jpg-to-webp",
            "compress",
            "只压 JPEG（保护透明与动图）",
            "只转 jpg/jpeg → WebP（质量 80），PNG/GIF/WebP 原样跳过：透明通道与动图零风险。网站素材处理最稳的默认姿势。",
            {"网站/博客配图：相机拍的 JPEG 压缩，UI 截图（PNG）不动", "素材混排目录：不想误伤透明图和 GIF 动图"},
            {"WebP", "仅 JPEG", "透明保护", "动图保护"},
            SCRIPT_JPG_TO_WEBP,
        },
        {
            "oversize-slim",
            "compress",
            "大图瘦身（小图不动）",
            "只处理原始体积 >500KB 的图片，转 WebP（质量 82、目标 ≤500KB）；小图和已压缩过的图原样跳过。",
            {"相册目录长期增量瘦身：只动真正占空间的", "微信/QQ 接收目录：避免重复压已经压过的小图"},
            {"WebP", "体积阈值", "增量瘦身"},
            SCRIPT_OVERSIZE_SLIM,
        },
        {
            "webp-maxkb",
            "compress",
            "硬体积达标（平台上传）",
            "转 WebP（质量 85 起、硬上限 500KB，引擎自动降质迭代），按拍摄年月归档。为「必须压到 N KB 以内才能传」的场景设计。",
            {"论坛/社区附件、工单系统图片上传前预处理", "邮件附件体积控制"},
            {"WebP", "体积上限", "高起始质量"},
            SCRIPT_WEBP_MAXKB,
        },
        {
            "ecommerce-maxedge",
            "compress",
            "电商主图规格化",
            "最长边压到 1500px 内（scale 只缩不放）→ WebP 质量 82 按月归档。平台上传尺寸规格化。",
            {"电商/内容平台上传图统一尺寸", "店铺素材批量规格化"},
            {"WebP", "缩放", "规格化"},
            SCRIPT_ECOMMERCE_MAXEDGE,
        },
        {
            "avif-hires",
            "compress",
            "AVIF 高清转码",
            "转 AVIF（质量 70），并跳过宽不足 1000px 的小图，适合保留高清素材。",
            {"网站高性能图片管线：AVIF 体积更小、清晰度更高", "设计素材库瘦身：过滤掉缩略图/截图类小图"},
            {"AVIF", "高清", "小图过滤"},
            SCRIPT_AVIF_HIRES,
        },
        {
            "smart-webp",
            "compress",
            "按尺寸智能分流",
            "大图（≥2MP）走 AVIF 高压缩、小图走 WebP 高质量——一个脚本按条件返回不同操作表。",
            {"照片与截图混进的目录：各走最合适的压缩策略", "对体积和画质都有要求的精细归档"},
            {"AVIF", "WebP", "条件分支"},
            SCRIPT_SMART_WEBP,
        },
        {
            "date-organize",
            "organize",
            "仅归档不转码",
            "不转码、不压缩，按拍摄年/月/日原样复制归档，原图自动移入 _originals。",
            {"手机照片/微信图片按日期自动整理进相册目录", "扫描件、票据截图等不适合重编码的图片按日归档"},
            {"归档", "按日期分目录", "原样复制"},
            SCRIPT_DATE_ORGANIZE,
        },
        {
            "ext-sort",
            "organize",
            "格式分流归档（零转码）",
            "不转码，按扩展名把文件分进 png/ jpg/ gif/ webp/ other/ 子目录；混杂目录一键归类，也是动图的安全去处。",
            {"下载/素材目录整理：格式各归各家", "作为转码任务的前置分流：GIF 先进 gif/ 不被静态化"},
            {"归档", "按格式分目录", "原样复制"},
            SCRIPT_EXT_SORT,
        },
        {
            "landscape-portrait",
            "organize",
            "横竖图分目录",
            "转 WebP 并按横向/竖向分目录（已正确处理 EXIF 旋转的宽高互换）。",
            {"电商/内容配图整理：横图做封面、竖图做详情", "壁纸库分类：横屏、竖屏分开存放"},
            {"WebP", "横竖分类", "EXIF 校正"},
            SCRIPT_LANDSCAPE_PORTRAIT,
        },
        {
            "camera-organize",
            "organize",
            "按相机分目录",
            "转 WebP 后按相机型号分目录（相机名清洗为安全目录名，无 EXIF 归入 unknown）。",
            {"多机位摄影工作流：各机身 SD 卡内容分机器归档", "素材团队按拍摄设备筛选素材"},
            {"WebP", "按相机分目录", "EXIF"},
            SCRIPT_CAMERA_ORGANIZE,
        },
        {
            "has-exif-only",
            "filter",
            "相机原图精选",
            "只处理带 EXIF 的图（相机/手机原图），网图、截图、聊天图自动跳过；转 AVIF（质量 75）按相机+年月归档。",
            {"摄影素材库：只收原片，过滤网上下载的参考图", "多设备导入目录：原片走 AVIF 高保真压缩"},
            {"AVIF", "EXIF 过滤", "按相机+日期"},
            SCRIPT_HAS_EXIF_ONLY,
        },
        {
            "mp-filter",
            "filter",
            "高像素精选",
            "只处理 ≥12MP（宽×高，EXIF 校正后）的图，转 AVIF（质量 72）按横/竖分目录；截图、缩略图自动跳过。",
            {"壁纸/印刷素材库：只留高分辨率原片", "混合导入目录：高分图与截图混进同一目录时自动分层"},
            {"AVIF", "像素过滤", "横竖分类"},
            SCRIPT_MP_FILTER,
        },
        {
            "dual-output",
            "multiout",
            "原图副本 + WebP 双输出",
            "同一张图两个去向：backup/ 留原图副本、输出根出 WebP。展示多 save 顺序执行能力。",
            {"既想要压缩版又不敢删原图的保守归档", "交付场景：给同事压缩版，自己留原图底档"},
            {"WebP", "双输出", "原图备份"},
            SCRIPT_DUAL_OUTPUT,
        },
        {
            "dual-format",
            "multiout",
            "AVIF + WebP 双格式分发",
            "单输入多输出：同一张图同时产出 AVIF（质量 70，省空间）与 WebP（质量 82，兼容兜底），分别进 avif/、webp/ 子目录。",
            {"图床/CDN 多格式分发：AVIF 给新版浏览器，WebP 兜底老环境", "同一素材多端交付：各平台取走自己支持的格式"},
            {"AVIF", "WebP", "双格式", "多路输出"},
            SCRIPT_DUAL_FORMAT,
        },
        {
            "thumb-pair",
            "multiout",
            "原图备份 + 缩略图",
            "根目录出 1600px 标准版、thumb/ 出 320px 缩略图、backup/ 留档。展示 scale 与 save 交替改变缓冲规格（缓冲线性，先大后小）。",
            {"图库双规格输出、网站缩略图管线", "需要「原图 + 预览图」两种规格的场景"},
            {"缩放", "双规格", "缩略图"},
            SCRIPT_THUMB_PAIR,
        },
    };
    return templates;
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
    // The braces select the iterator-range constructor, since the iterators are not themselves
    // strings; each view is copied into a string of its own.
    return {views.begin(), views.end()};
}

// The result is copied into a string within the same expression, so it does not depend on the
// temporary that lossy returns.
std::string trimmed(const std::string& text) { return std::string(utf8::trim(utf8::lossy(text))); }

}  // namespace

// The span refers to the static table and copies nothing, so callers may keep it for as long as
// the program runs.
std::span<const TaskTemplate> task_templates() { return table(); }

// Ids are compared exactly, including case. The result points into the static table: the caller
// must not delete it, and must test for null when the id is unknown.
const TaskTemplate* find_template(std::string_view id) {
    for (const auto& t : table()) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

std::string_view category_name(std::string_view code) {
    for (const auto& c : CATEGORIES) {
        if (c.code == code) return c.name;
    }
    // For an unknown code the caller's own view comes back, so that result lives only as long as
    // the text passed in, whereas a found name is a literal.
    return code;
}

// Every text is copied, so the result does not depend on the table's views. The values are
// positional and must follow the member order of TemplateInfo; the template's title fills the
// member called name.
TemplateInfo template_info(const TaskTemplate& t) {
    return TemplateInfo{
        std::string(t.id),
        std::string(t.category),
        std::string(category_name(t.category)),
        std::string(t.title),
        std::string(t.description),
        to_strings(t.use_cases),
        to_strings(t.tags),
    };
}

// An ordered_json object keeps keys in the order they are inserted, so these assignments fix the
// key order of the output; the plain json type would sort them by name.
nlohmann::ordered_json to_json(const TemplateInfo& info) {
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["category"] = info.category;
    j["category_name"] = info.category_name;
    j["name"] = info.name;
    j["description"] = info.description;
    j["use_cases"] = info.use_cases;
    j["tags"] = info.tags;
    return j;
}

nlohmann::ordered_json list_templates() {
    // Starting from an explicit array makes the reply `[]` and not null should the table ever be
    // empty.
    auto reply = nlohmann::ordered_json::array();
    for (const auto& t : table()) reply.push_back(to_json(template_info(t)));
    return reply;
}

TemplateTaskOutcome create_task_from_template(const fs::path& data_dir, const TemplateTaskArgs& args) {
    // Every exit goes through this helper, so the outcome carries the watch and output paths on
    // failure as well as on success. They are taken from the arguments as given, while the task
    // itself is created with the trimmed texts.
    auto make = [&](Result<fs::path> result) {
        return TemplateTaskOutcome{std::move(result), fs::path(args.watch), fs::path(args.output)};
    };
    // Trimming comes before every check, so a name of "  photos " creates the folder "photos" and
    // a path made only of spaces counts as empty.
    const auto name = trimmed(args.name);
    const auto watch = trimmed(args.watch);
    const auto output = trimmed(args.output);
    // Only the two paths are tested for emptiness here, because create_task_dir does not test
    // them; an empty name is refused there by validate_task_name.
    if (watch.empty() || output.empty()) return make(Error("输入目录与输出目录不能为空"));

    // The lookup comes before anything is written, so an unknown id leaves no folder behind.
    const auto* tpl = find_template(args.template_id);
    if (!tpl) {
        return make(Error(fmt::format("未知模板 id: {}（用 quillmat task templates 查看全部）", args.template_id)));
    }

    // This already writes a full task with the default script and the Chinese guide; the steps
    // below only replace what differs. A bad name or an existing folder is reported from here
    // unchanged.
    auto dir = create_task_dir(data_dir, name, watch, output);
    if (!dir) return make(std::move(dir).error());

    // The file already holds the default script. write_text_file truncates it first, so nothing of
    // a longer default remains after the template's text.
    if (auto ok = write_text_file(*dir / "script.lua", tpl->script); !ok) {
        return make(Error(fmt::format("写入 script.lua 失败: {}", dir->string()), std::move(ok).error()));
    }
    // Only the exact value "en" switches the guide. With any other value, the empty one included,
    // the Chinese guide written by create_task_dir stays in place.
    if (args.lang == "en") {
        if (auto ok = write_text_file(*dir / "AI_PROMPT.md", AI_PROMPT_EN); !ok) {
            // The cause is folded into the message text here, while the script failure above
            // passes it along as a separate error.
            return make(Error(fmt::format("Failed to write AI_PROMPT.md: {}", ok.error().chain())));
        }
    }
    return make(std::move(dir));
}

}  // namespace quillmat::tasks
