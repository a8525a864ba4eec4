/*
 * Checks how old TOML settings are decoded into LegacyConfig and how the file is cut down to its
 * general section. Text goes through toml::parse and then parse_legacy_config, whose Result holds
 * either the filled structs or an error with an exact message. The rewrite test works on a real
 * file in a temporary folder and feeds the written text back through the same parser, so writer
 * and reader have to agree.
 */
#include "core/tasks/legacy_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tasks = quillmat::tasks;

namespace {

// The Result speaks only for the second step, turning an already parsed table into structs; the
// inputs here are all meant to be valid TOML.
quillmat::Result<tasks::LegacyConfig> decode(const std::string& text) {
    return tasks::parse_legacy_config(toml::parse(text));
}

}  // namespace

TEST(LegacyConfig, DefaultsAndShapes) {
    // Empty text is a valid config: two workers, notifications on and no tasks.
    auto empty = decode("");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->general.workers, 2u);
    EXPECT_TRUE(empty->general.notify_default);
    EXPECT_TRUE(empty->tasks.empty());

    auto general_only = decode("[general]\nworkers = 4\nnotify_default = false\n");
    ASSERT_TRUE(general_only.ok());
    EXPECT_EQ(general_only->general.workers, 4u);
    EXPECT_FALSE(general_only->general.notify_default);
    EXPECT_TRUE(general_only->tasks.empty());

    // The first task gives only its required fields plus an extra key, which must not stop the
    // decode. The second sets the optional ones, and its three actions cover a convert and an
    // organize without and with a target.
    auto full = decode(R"(
[[tasks]]
name = "photos"
watch = "/w"
comment = "ignored"

[[tasks]]
name = "shop"
watch = "/s"
enabled = false
notify = true
[[tasks.rules]]
match = { ext = ["jpg", "png"], min_width = 1000, min_megapixels = 2.5, has_exif = true }
actions = [ { type = "convert", format = "avif", quality = 0, max_kb = 300 }, { type = "organize" },
            { type = "organize", into = "{year}/{month}" } ]
)");
    ASSERT_TRUE(full.ok()) << full.error().chain();
    ASSERT_EQ(full->tasks.size(), 2u);
    EXPECT_EQ(full->tasks[0].name, "photos");
    EXPECT_TRUE(full->tasks[0].enabled);
    // An unset notify stays empty instead of becoming true or false, so a reader can still tell
    // "not given" from an explicit choice.
    EXPECT_FALSE(full->tasks[0].notify.has_value());
    EXPECT_TRUE(full->tasks[0].rules.empty());
    const auto& rule = full->tasks[1].rules.at(0);
    EXPECT_EQ(rule.match.ext, (std::vector<std::string>{"jpg", "png"}));
    EXPECT_EQ(rule.match.min_width, 1000u);
    EXPECT_FALSE(rule.match.min_height.has_value());
    EXPECT_FLOAT_EQ(*rule.match.min_megapixels, 2.5f);
    ASSERT_EQ(rule.actions.size(), 3u);
    // The type string picks the variant's alternative, and the order of the actions is kept;
    // std::get throws if another alternative is held.
    const auto& convert = std::get<tasks::LegacyConvert>(rule.actions[0]);
    EXPECT_EQ(convert.format, "avif");
    EXPECT_EQ(convert.quality, 0);
    EXPECT_EQ(convert.max_kb, 300u);
    EXPECT_FALSE(std::get<tasks::LegacyOrganize>(rule.actions[1]).into.has_value());
    EXPECT_EQ(std::get<tasks::LegacyOrganize>(rule.actions[2]).into, "{year}/{month}");
}

TEST(LegacyConfig, DecodingErrors) {
    struct Case {
        std::string toml;
        std::string error;
    };
    // Each text has a single fault, so only one message can be right. The numbers lie just outside
    // their types or well past them: 4294967296 is one more than a u32 holds, and 300 is above the
    // u8 limit of 255. In the last two cases an empty array stands where a table belongs and is
    // reported by its length, not as a wrong type.
    const std::vector<Case> cases = {
        {"[[tasks]]\nwatch = \"/w\"\n", "missing field `name`"},
        {"[[tasks]]\nname = \"n\"\n", "missing field `watch`"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ format = \"webp\" }]\n",
         "missing field `type`"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ type = \"convert\", format = \"webp\" }]\n",
         "missing field `quality`"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ type = \"convert\", quality = 80 }]\n",
         "missing field `format`"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ type = \"convert\", format = \"webp\", quality = 300 }]\n",
         "invalid value: integer `300`, expected u8"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ type = \"convert\", format = \"WEBP\", quality = 80 }]\n",
         "unknown variant `WEBP`, expected `webp` or `avif`"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ type = \"move\" }]\n",
         "unknown variant `move`, expected `convert` or `organize`"},
        {"[general]\nworkers = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[general]\nworkers = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[general]\nnotify_default = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"tasks = [[]]\n", "invalid length 0, expected struct LegacyTask with 5 elements"},
        {"[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nmatch = []\n",
         "invalid length 0, expected struct LegacyMatch with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.toml);
        ASSERT_FALSE(r.ok()) << c.toml;
        EXPECT_EQ(r.error().message(), c.error) << c.toml;
    }
    // 200 fits in a u8, so decoding lets it through where 300 failed.
    auto ok = decode("[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n[[tasks.rules]]\nactions = [{ type = \"convert\", format = \"webp\", quality = 200 }]\n");
    EXPECT_TRUE(ok.ok()) << "the 1..100 range is checked only when the script runs";
}

TEST(LegacyConfig, RewriteKeepsOnlyGeneral) {
    testsupport::TempDir dir;
    const auto path = dir / "quill_mat.toml";
    testsupport::write_file(path, "# old\n[general]\nworkers = 1\n[[tasks]]\nname = \"n\"\nwatch = \"/w\"\n");
    // The new values come from the arguments, not from the file: workers goes from 1 to 4, while
    // the old comment and the task disappear.
    ASSERT_TRUE(tasks::rewrite_legacy_config(path, 4, false).ok());
    const auto text = testsupport::read_file(path);
    EXPECT_EQ(text, "[general]\nworkers = 4\nnotify_default = false\n");
    auto back = tasks::parse_legacy_config(toml::parse(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->general.workers, 4u);
    EXPECT_FALSE(back->general.notify_default);
    EXPECT_TRUE(back->tasks.empty());

    // The folder "missing" does not exist, so the write fails. Two different paths are passed on
    // purpose: the outer message must name the one given to rewrite_error, and the first cause the
    // one that could not be written.
    auto failed = tasks::rewrite_error(tasks::rewrite_legacy_config(dir / "missing" / "x.toml", 2, true), dir / "x.toml");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "重写配置失败: " + (dir / "x.toml").string());
    EXPECT_EQ(failed.error().causes().at(0), "Failed to write config: " + (dir / "missing" / "x.toml").string());
    // A success passes through rewrite_error unchanged, so callers can wrap every result.
    EXPECT_TRUE(tasks::rewrite_error({}, path).ok());
}
