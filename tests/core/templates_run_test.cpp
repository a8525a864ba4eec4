// Every built-in template and a set of migrated legacy rules, run through the real per-file
// processor on a small set of files: where each file's outputs land, or that it is left alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/process/history.h"
#include "core/tasks/migration.h"
#include "core/process/notifier.h"
#include "core/engine/processor.h"
#include "core/tasks/templates.h"
#include "tests/support/processing_fixtures.h"

namespace fs = std::filesystem;
namespace tasks = quillmat::tasks;
using testsupport::TempDir;

namespace {

// 2021-03-05 12:00:00 UTC: the date of every fixture without an EXIF date.
constexpr time_t FIXTURE_MTIME = 1614945600;

// In processing order.
const std::vector<std::string> FIXTURES = {"alpha.png", "anim.gif", "exif.jpg", "k400.jpg",
                                           "k600.jpg",  "notes.txt", "plain.jpg", "small.png"};

// Builds files that differ in what templates branch on: EXIF data, transparency, format, file
// size, shape, and one file that is no image. k400.jpg and k600.jpg lie on either side of a size
// limit, as oversize-slim takes only the second. Changing a size or date here shifts expected
// paths in both case tables.
void make_fixtures(const fs::path& dir) {
    fs::create_directories(dir);
    // Stored 400 x 300, upright 300 x 400, shot 2023-07-14 with a named camera.
    testsupport::write_jpeg(dir / "exif.jpg", 400, 300);
    {
        // The JPEG must already exist, because the EXIF block is added to the file written just
        // above.
        auto image = testsupport::open_for_exif(dir / "exif.jpg");
        Exiv2::ExifData exif;
        testsupport::add_exif(exif, "Exif.Image.Make", Exiv2::asciiString, "Canon");
        testsupport::add_exif(exif, "Exif.Image.Model", Exiv2::asciiString, "EOS R5");
        // EXIF orientation 6 means the picture is turned a quarter to be shown, so the stored 400
        // x 300 counts as 300 x 400 and lands under portrait.
        testsupport::add_exif(exif, "Exif.Image.Orientation", Exiv2::unsignedShort, "6");
        // This date differs from FIXTURE_MTIME on purpose: an output under 2023/07 shows that the
        // EXIF date was used, one under 2021/03 that the modification time was.
        testsupport::add_exif(exif, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2023:07:14 10:00:00");
        image->setExifData(exif);
        // setExifData changes only the image object in memory; this call puts the data into the
        // file.
        image->writeMetadata();
    }
    testsupport::write_jpeg(dir / "plain.jpg", 400, 300);
    testsupport::write_transparent_png(dir / "alpha.png", 200, 150);
    testsupport::save_as(testsupport::picture(64, 48, 3), dir / "anim.gif", "gif");
    testsupport::write_jpeg_of_about(dir / "k400.jpg", 400, 1200);
    testsupport::write_jpeg_of_about(dir / "k600.jpg", 600, 1200);
    testsupport::save_as(testsupport::picture(32, 32, 3), dir / "small.png", "png");
    testsupport::write_file(dir / "notes.txt", "not an image\n");
    // The times are set after all files are written, since any later write would replace them with
    // the current time.
    for (const auto& name : FIXTURES) {
        // utimensat takes the access time first and the modification time second; both get the
        // same value.
        const timespec times[2] = {{FIXTURE_MTIME, 0}, {FIXTURE_MTIME, 0}};
        ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
    }
}

// A fixture set made once per process and copied into each test's watch folder.
const fs::path& fixture_dir() {
    // The static folder outlives the single tests, so the costly images are encoded once and then
    // only copied.
    static TempDir dir;
    // The bool exists to hang make_fixtures on a static initialiser, which the language runs once
    // even if several threads arrive together.
    static const bool made = [] {
        make_fixtures(dir.path());
        return true;
    }();
    (void)made;
    return dir.path();
}

// Tests need their own copies because processing moves a source into _originals or
// _quillmat_failed.
void copy_fixtures(const fs::path& watch) {
    fs::create_directories(watch);
    for (const auto& name : FIXTURES) {
        fs::copy_file(fixture_dir() / name, watch / name, fs::copy_options::copy_symlinks);
        // A copied file may get the current time as its modification time, which would turn the
        // expected 2021/03 paths into today's month, so the time is set again.
        const timespec times[2] = {{FIXTURE_MTIME, 0}, {FIXTURE_MTIME, 0}};
        ::utimensat(AT_FDCWD, (watch / name).c_str(), times, 0);
    }
}

// Both lists must be sorted, as set_difference requires. With after {a, b, c} and before {a, c}
// the result is {b}. Only new paths are seen: a file overwritten in place does not appear.
std::vector<std::string> minus(const std::vector<std::string>& after, const std::vector<std::string>& before) {
    std::vector<std::string> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    // The separator is left out while the result is still empty, so {"a", "b"} gives "a b" and an
    // empty list gives an empty string.
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// Runs every fixture through the processor; per fixture "-" (ignored), "fail" (quarantined) or
// the new files below `outputs_root` (space separated, sorted). Checks where each source went.
std::vector<std::string> run_all(const tasks::Task& task, const quillmat::script::CompiledScript& script,
                                 const fs::path& outputs_root) {
    // The database lies beside the watch folder, not in it, so it cannot turn up when that folder
    // is listed. One database serves the whole run, as files are processed one after another.
    auto db = quillmat::history::open(task.watch.parent_path() / "history.db");
    EXPECT_TRUE(db.ok());
    quillmat::notifier::SilentNotifier silent;
    std::vector<std::string> outcomes;
    for (const auto& name : FIXTURES) {
        // A new snapshot for each file ties the outputs to the file that caused them. Earlier
        // outputs stay in place, which is what lets name clashes between fixtures occur.
        const auto before = testsupport::tree(outputs_root);
        const bool processed = quillmat::processor::process_file(task, script, task.watch / name, *db, silent, false);
        auto added = minus(testsupport::tree(outputs_root), before);
        // Archived and quarantined sources are no products, so they are dropped in case the
        // outputs root contains those folders.
        std::erase_if(added, [](const std::string& p) {
            return p.starts_with("_originals/") || p.starts_with("_quillmat_failed/");
        });
        // A false result must mean that nothing happened: the source is still in its place and no
        // output was added.
        if (!processed) {
            EXPECT_TRUE(fs::exists(task.watch / name)) << name;
            EXPECT_TRUE(added.empty()) << name;
            outcomes.push_back("-");
        } else if (fs::exists(task.watch / "_quillmat_failed" / name)) {
            outcomes.push_back("fail");
        } else {
            // A processed file that was not quarantined must have its source in _originals under
            // the same name.
            EXPECT_TRUE(fs::exists(task.watch / "_originals" / name)) << name << " was not archived";
            outcomes.push_back(joined(added));
        }
    }
    return outcomes;
}

struct TemplateCase {
    std::string id;
    std::vector<std::string> outcomes;  // one per fixture, in FIXTURES order
    std::vector<std::tuple<std::string, int, int>> sizes = {};  // output, width, height
};

// GoogleTest finds this overload through the namespace of the type and shows the id in its
// messages instead of the raw bytes of the struct.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.id; }

std::vector<TemplateCase> template_cases() {
    // Shared by the templates that sort by month and skip the GIF and the text file. Only exif.jpg
    // goes to 2023/07; the others fall back to the modification time.
    const std::vector<std::string> monthly_webp = {"2021/03/alpha.webp", "-", "2023/07/exif.webp",
                                                   "2021/03/k400.webp",  "2021/03/k600.webp", "-",
                                                   "2021/03/plain.webp", "2021/03/small.webp"};
    // Rows worth knowing: minimal hands notes.txt to the conversion, which fails, while ext-sort
    // merely files it under other. In thumb-pair all backups want the name orig, so clashes are
    // numbered per extension: exif.jpg gets orig.webp, k400.jpg orig-1.webp, k600.jpg orig-2.webp
    // and plain.jpg orig-3.webp, while alpha.png and small.png get orig.png and orig-1.png. Its
    // thumbnails have a longer edge of 320, so 400 x 300 becomes 320 x 240 and the upright 300 x
    // 400 becomes 240 x 320.
    return {
        {"webp-default", monthly_webp},
        {"minimal", {"alpha.webp", "-", "exif.webp", "k400.webp", "k600.webp", "fail", "plain.webp", "small.webp"},
         {{"exif.webp", 300, 400}}},
        {"jpg-to-webp",
         {"-", "-", "2023/07/exif.webp", "2021/03/k400.webp", "2021/03/k600.webp", "-", "2021/03/plain.webp", "-"}},
        {"oversize-slim", {"-", "-", "-", "-", "2021/03/k600.webp", "-", "-", "-"}},
        {"webp-maxkb", monthly_webp},
        {"ecommerce-maxedge", monthly_webp},
        {"avif-hires", {"-", "-", "-", "k400.avif", "k600.avif", "-", "-", "-"}},
        {"smart-webp", monthly_webp},
        {"date-organize",
         {"2021/03/05/alpha.png", "2021/03/05/anim.gif", "2023/07/14/exif.jpg", "2021/03/05/k400.jpg",
          "2021/03/05/k600.jpg", "-", "2021/03/05/plain.jpg", "2021/03/05/small.png"}},
        {"ext-sort",
         {"png/alpha.png", "gif/anim.gif", "jpg/exif.jpg", "jpg/k400.jpg", "jpg/k600.jpg", "other/notes.txt",
          "jpg/plain.jpg", "png/small.png"}},
        {"landscape-portrait",
         {"landscape/alpha.webp", "-", "portrait/exif.webp", "landscape/k400.webp", "landscape/k600.webp", "-",
          "landscape/plain.webp", "square/small.webp"},
         {{"portrait/exif.webp", 300, 400}}},
        {"camera-organize",
         {"unknown/alpha.webp", "-", "Canon-EOS-R5/exif.webp", "unknown/k400.webp", "unknown/k600.webp", "-",
          "unknown/plain.webp", "unknown/small.webp"}},
        {"has-exif-only", {"-", "-", "Canon-EOS-R5/2023/07/exif.avif", "-", "-", "-", "-", "-"}},
        {"mp-filter", {"-", "-", "-", "-", "-", "-", "-", "-"}},
        {"dual-output",
         {"2021/03/alpha.webp backup/alpha.png", "-", "2023/07/exif.webp backup/exif.jpg",
          "2021/03/k400.webp backup/k400.jpg", "2021/03/k600.webp backup/k600.jpg", "-",
          "2021/03/plain.webp backup/plain.jpg", "2021/03/small.webp backup/small.png"}},
        {"dual-format",
         {"avif/alpha.avif webp/alpha.webp", "-", "avif/exif.avif webp/exif.webp", "avif/k400.avif webp/k400.webp",
          "avif/k600.avif webp/k600.webp", "-", "avif/plain.avif webp/plain.webp", "avif/small.avif webp/small.webp"},
         {{"webp/exif.webp", 300, 400}, {"avif/exif.avif", 300, 400}}},
        {"thumb-pair",
         {"2021/03/alpha.png backup/orig.png thumb/alpha.png", "-",
          "2023/07/exif.jpg backup/orig.webp thumb/exif.webp", "2021/03/k400.jpg backup/orig-1.webp thumb/k400.webp",
          "2021/03/k600.jpg backup/orig-2.webp thumb/k600.webp", "-",
          "2021/03/plain.jpg backup/orig-3.webp thumb/plain.webp",
          "2021/03/small.png backup/orig-1.png thumb/small.png"},
         {{"thumb/exif.webp", 240, 320}, {"thumb/plain.webp", 320, 240}, {"backup/orig-3.webp", 320, 240}}},
    };
}

class TemplateRun : public ::testing::TestWithParam<TemplateCase> {};

// Compiles a template's script and runs all fixtures through it in order, then checks picture
// sizes and what is left in the watch folder. The order counts, since numbered names depend on
// which file came first.
TEST_P(TemplateRun, OnTheFixtureSet) {
    const auto& c = GetParam();
    const auto* tmpl = tasks::find_template(c.id);
    ASSERT_NE(tmpl, nullptr) << c.id;
    auto script = quillmat::script::compile_script(tmpl->script);
    ASSERT_TRUE(script.ok()) << script.error().chain();

    TempDir root;
    copy_fixtures(root / "w");
    const auto task = testsupport::make_task(root / "w", root / "o", c.id);
    // run_all lists the output folder before the first product is written, so the folder is made
    // here.
    fs::create_directories(task.output);

    EXPECT_EQ(run_all(task, *script, task.output), c.outcomes);
    for (const auto& [rel, w, h] : c.sizes) {
        EXPECT_EQ(testsupport::image_size(task.output / rel), (std::pair{w, h})) << rel;
    }
    // Nothing but the untouched, archived and quarantined sources is left in the watch folder.
    for (const auto& rel : testsupport::tree(task.watch)) {
        // Fixtures marked "-" stay where they were, so their names are allowed; any other path,
        // such as a half-written product, fails the check.
        const bool expected = rel.starts_with("_originals/") || rel.starts_with("_quillmat_failed/") ||
                              std::find(FIXTURES.begin(), FIXTURES.end(), rel) != FIXTURES.end();
        EXPECT_TRUE(expected) << "left in the watch folder: " << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateRun, ::testing::ValuesIn(template_cases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "webp-default" becomes "webp_default". Ids must
                             // stay distinct after this change.
                             std::string name(info.param.id);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---- migrated legacy rules ----

struct MigratedCase {
    std::string name;
    tasks::LegacyRule rule;
    std::string fixture;
    std::string outputs;  // new files in the watch folder (which is also the output), or "-"
};

void PrintTo(const MigratedCase& c, std::ostream* os) { *os << c.name; }

// Leaving out max_kb passes an empty optional, which is different from a limit of 0.
tasks::LegacyConvert convert(std::string format, std::uint8_t quality, std::optional<std::uint64_t> max_kb = {}) {
    return {std::move(format), quality, max_kb};
}

tasks::LegacyOrganize organize(std::string into) { return {std::move(into)}; }

std::vector<MigratedCase> migrated_cases() {
    tasks::LegacyMatch jpg_only;
    // Upper case on purpose: plain.jpg must still match, so the extension filter has to ignore
    // case.
    jpg_only.ext = std::vector<std::string>{"JPG"};
    tasks::LegacyMatch wide;
    wide.min_width = 1000;
    tasks::LegacyMatch not_narrow;
    // Exactly the width of plain.jpg, which must match: the lower bound is inclusive.
    not_narrow.min_width = 400;
    tasks::LegacyMatch with_exif;
    with_exif.has_exif = true;
    tasks::LegacyMatch twelve_mp;
    twelve_mp.min_megapixels = 12.0f;
    // A rule without actions leaves the file alone. Of two conversions only the last counts, so
    // webp followed by avif yields just plain.avif. Organising without converting keeps the name
    // and format. The {ext} placeholder stands for the new format, hence portrait/webp for a JPEG
    // source, and {orientation} follows the upright picture.
    return {
        {"NoActions", {{}, {}}, "plain.jpg", "-"},
        {"WebpByMonth", {{}, {convert("webp", 80, 300), organize("{yyyy}/{MM}")}}, "exif.jpg", "2023/07/exif.webp"},
        {"LastConvertWins", {jpg_only, {convert("webp", 80), convert("avif", 60)}}, "plain.jpg", "plain.avif"},
        {"ExtFilterSkipsOthers", {jpg_only, {convert("webp", 80)}}, "alpha.png", "-"},
        {"CopyByCameraAndYear", {{}, {organize("{camera}/{yyyy}")}}, "exif.jpg", "Canon-EOS-R5/2023/exif.jpg"},
        {"SizeFolder", {not_narrow, {organize("big/{w}x{h}")}}, "plain.jpg", "big/400x300/plain.jpg"},
        {"TooNarrow", {wide, {organize("big/{w}x{h}")}}, "plain.jpg", "-"},
        {"OrientationAndFormat", {{}, {convert("webp", 75), organize("{orientation}/{ext}")}}, "exif.jpg",
         "portrait/webp/exif.webp"},
        {"ExifOnlyAvif", {with_exif, {convert("avif", 60)}}, "exif.jpg", "exif.avif"},
        {"ExifOnlySkipsPlain", {with_exif, {convert("avif", 60)}}, "plain.jpg", "-"},
        {"MegapixelsSkip", {twelve_mp, {convert("webp", 80)}}, "k600.jpg", "-"},
        {"UnreadableFails", {{}, {convert("webp", 80)}}, "notes.txt", "fail"},
    };
}

class MigratedRun : public ::testing::TestWithParam<MigratedCase> {};

// Takes a legacy rule the whole way: script text is generated from it, compiled, and run on one
// fixture. The outcome is read as in run_all, with "-" for ignored and "fail" for quarantined.
TEST_P(MigratedRun, OnOneFixture) {
    const auto& c = GetParam();
    TempDir root;
    tasks::LegacyTask legacy;
    legacy.name = "旧任务";
    legacy.watch = (root / "w").string();
    legacy.rules.push_back(c.rule);
    auto text = tasks::legacy_script_text(legacy);
    ASSERT_TRUE(text.ok()) << text.error().chain();
    auto script = quillmat::script::compile_script(*text);
    ASSERT_TRUE(script.ok()) << script.error().chain();

    copy_fixtures(root / "w");
    // A migrated task writes into its own watch folder.
    const auto task = testsupport::make_task(root / "w", root / "w", legacy.name);
    auto db = quillmat::history::open(root / "history.db");
    ASSERT_TRUE(db.ok());
    quillmat::notifier::SilentNotifier silent;

    // Watch and output are the same folder here, so the snapshot already holds all fixtures and
    // only later additions count.
    const auto before = testsupport::tree(task.watch);
    const bool processed = quillmat::processor::process_file(task, *script, task.watch / c.fixture, *db, silent, false);
    auto added = minus(testsupport::tree(task.watch), before);
    // Needed here because the archive lies inside the listed tree: converting plain.jpg adds both
    // plain.avif and _originals/plain.jpg, and only the first is a product.
    std::erase_if(added, [](const std::string& p) {
        return p.starts_with("_originals/") || p.starts_with("_quillmat_failed/");
    });
    if (!processed) {
        EXPECT_EQ("-", c.outputs);
        return;
    }
    if (fs::exists(task.watch / "_quillmat_failed" / c.fixture)) {
        EXPECT_EQ("fail", c.outputs);
        return;
    }
    EXPECT_EQ(joined(added), c.outputs);
    EXPECT_TRUE(fs::exists(task.watch / "_originals" / c.fixture));
    // A product beside the source is seen by the task again; handed back, it is left alone.
    for (const auto& product : added) {
        // Products in subfolders are passed over: plain.avif is handed back to the processor,
        // 2023/07/exif.webp is not.
        if (product.find('/') != std::string::npos) continue;
        EXPECT_FALSE(quillmat::processor::process_file(task, *script, task.watch / product, *db, silent, false))
            << product << " was processed again";
    }
}

// The case names serve directly as test names, so they must be unique and free of dashes and
// spaces.
INSTANTIATE_TEST_SUITE_P(Rules, MigratedRun, ::testing::ValuesIn(migrated_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
