// The operation executor on real image files: where each operation writes, what it removes, what
// it archives, what it reports, and which user files it must leave alone.
#include "core/process/executor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/base/logging.h"
#include "core/process/pixel_budget.h"
#include "tests/support/heif_fixtures.h"
#include "tests/support/processing_fixtures.h"

namespace fs = std::filesystem;
namespace executor = quillmat::executor;
using testsupport::TempDir;

namespace {

// The kind decides the bytes written, not the file's name: a row may put text into a.jpg or a JPEG
// into a file without extension.
enum class Fixture {
    jpeg,          // 400 x 300
    jpeg_turned,   // 400 x 300 stored, EXIF orientation 6
    webp,          // 400 x 300
    noisy_jpeg,    // 256 x 256 of noise: no WebP of it fits in 1 KB
    text,          // not an image at all
    heic_turned,   // 16 x 8 stored, irot and EXIF orientation 6: 8 x 16 upright
    avif_turned,   // the same as AVIF
    pam,           // 3 x 2 RGB
};

// Writes the content of one kind at `path`, whatever extension the path has. The branches that
// save through libvips, copy a file or call the AVIF and PAM writers create the parent folder
// first.
void make(Fixture kind, const fs::path& path) {
    switch (kind) {
        case Fixture::jpeg: testsupport::write_jpeg(path, 400, 300); break;
        case Fixture::jpeg_turned: testsupport::write_jpeg_with_exif(path, 400, 300, 6); break;
        case Fixture::webp:
            fs::create_directories(path.parent_path());
            testsupport::save_as(testsupport::picture(400, 300, 3), path, "webp");
            break;
        case Fixture::noisy_jpeg:
            fs::create_directories(path.parent_path());
            testsupport::photo_like(256, 256).jpegsave(path.string().c_str());
            break;
        case Fixture::text: testsupport::write_file(path, "not an image\n"); break;
        case Fixture::heic_turned:
            fs::create_directories(path.parent_path());
            fs::copy_file(testsupport::turned_heic(), path);
            break;
        case Fixture::avif_turned:
            fs::create_directories(path.parent_path());
            testsupport::write_turned_avif(path, 16, 8, 6);
            break;
        case Fixture::pam:
            fs::create_directories(path.parent_path());
            // 3 x 2 pixels of 3 channels make 18 samples, each 200 out of a maximum of 255; the
            // count must follow the header if the size changes.
            testsupport::write_pam(path, "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 255,
                                   std::vector<std::uint16_t>(18, 200));
            break;
    }
}

// One row of the table: the files laid out, the script that is run on one of them, and the state
// expected afterwards. Rows fill the fields by position, so a field inserted in the middle would
// shift the values after it; several neighbours are strings, and the compiler may not notice. The
// defaults let a row stop after `tree`.
struct Case {
    std::string name;
    std::vector<std::pair<std::string, Fixture>> files;  // relative to the test folder
    std::string source;                                   // one of `files`
    std::string body;                                     // of on_file
    std::string expect;        // "skipped", "failed: <whole error chain>", or "done <result>"
    // Compared element by element, so the order counts: "o/a-1.jpg" comes before "o/a.jpg" because
    // '-' sorts before '.', and "_originals" comes before "a.jpg". A leftover file fails the row
    // just as a missing one does.
    std::vector<std::string> tree;  // every file afterwards
    std::vector<std::string> unchanged = {};  // files of `files` whose bytes must stay as they were
    // Without a value the size of the result is not checked.
    std::optional<std::pair<int, int>> result_size_px = std::nullopt;
    // Unlike the size, this is compared for every finished run: no value means that the run must
    // report no note.
    std::optional<std::string> note = std::nullopt;
    std::string watch = "w";
    std::string output = "o";
    std::string log = "";  // a text the log must hold afterwards
};

// GoogleTest finds this overload through the namespace of Case and shows the row's name in its
// messages instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Turns the three possible outcomes into one line that a table can hold. The result is given
// relative to `root`, so the changing name of the temporary directory stays out of it; an error
// keeps its whole chain. An outcome of a further kind would make std::get throw.
std::string print(const executor::OpsOutcome& outcome, const fs::path& root) {
    if (std::holds_alternative<executor::OpsSkipped>(outcome)) return "skipped";
    if (const auto* e = std::get_if<quillmat::Error>(&outcome)) return "failed: " + e->chain();
    return "done " + fs::relative(std::get<executor::OpsDone>(outcome).result, root).string();
}

const char* CONVERT_WEBP = "return { { op = 'convert', format = 'webp', quality = 80 } }";

// The expected sizes follow from the upright image and the tightest limit. 400 x 300 with max_edge
// 100 shrinks to a quarter, 100 x 75; with max_width 1000 and max_height 100 the height decides,
// giving 133 x 100. The turned JPEG is 300 x 400 upright, so max_width 150 gives 150 x 200. The
// turned HEIC is 8 x 16 upright, so max_height 8 gives 4 x 8. A limit of 5000 leaves 400 x 300 as
// it is.
std::vector<Case> cases() {
    using F = Fixture;
    // A finished run moves its source to w/_originals, unless the saved result is the source
    // itself; skipped and failed runs leave it in place. A taken name gets a number, a.jpg
    // becoming a-1.jpg, and a scaled WebP source gets a-scaled.webp. Backslashes pass through two
    // layers of quoting: '\\\\x' here is '\\x' in the script and \x as the value. A backslash
    // separates components as a slash does, which is why a\.. is refused for its "..".
    return {
        {"NilSkips", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return nil", "skipped", {"w/a.jpg"}, {"w/a.jpg"}},
        {"EmptyListSkips", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return {}", "skipped", {"w/a.jpg"}, {"w/a.jpg"}},
        {"ConvertSavesAndArchives", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", CONVERT_WEBP, "done o/a.webp",
         {"o/a.webp", "w/_originals/a.jpg"}, {}, std::pair{400, 300}, std::nullopt, "w", "o",
         "Original archived: "},
        {"SaveAloneCopiesThenArchives", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save' } }",
         "done o/a.jpg", {"o/a.jpg", "w/_originals/a.jpg"}},
        {"SaveTakesAFreeName", {{"w/a.jpg", F::jpeg}, {"o/a.jpg", F::text}}, "w/a.jpg", "return { { op = 'save' } }",
         "done o/a-1.jpg", {"o/a-1.jpg", "o/a.jpg", "w/_originals/a.jpg"}, {"o/a.jpg"}},
        {"WebpToWebpTakesNumberedName", {{"w/a.webp", F::webp}}, "w/a.webp", CONVERT_WEBP, "done o/a-1.webp",
         {"o/a-1.webp", "w/_originals/a.webp"}},
        {"ScaleWebpWritesScaledName", {{"w/a.webp", F::webp}}, "w/a.webp",
         "return { { op = 'scale', max_edge = 100 } }", "done o/a-scaled.webp",
         {"o/a-scaled.webp", "w/_originals/a.webp"}, {}, std::pair{100, 75}},
        {"ScaleNeverEnlarges", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'scale', max_edge = 5000 } }",
         "done o/a.jpg", {"o/a.jpg", "w/_originals/a.jpg"}, {}, std::pair{400, 300}},
        {"ScaleUsesUprightSize", {{"w/a.jpg", F::jpeg_turned}}, "w/a.jpg",
         "return { { op = 'scale', max_width = 150 } }", "done o/a.webp", {"o/a.webp", "w/_originals/a.jpg"}, {},
         std::pair{150, 200}},
        {"ScaleByHeight", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'scale', max_width = 1000, max_height = 100 } }", "done o/a.webp",
         {"o/a.webp", "w/_originals/a.jpg"}, {}, std::pair{133, 100}},
        {"SaveNameKeepsBufferFormat", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save', name = 'cover.png' } }",
         "done o/cover.webp", {"o/cover.webp", "w/_originals/a.jpg"}},
        {"SaveIntoSubfolder", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save', dir = 'x/_Originals' } }",
         "done o/x/_Originals/a.jpg", {"o/x/_Originals/a.jpg", "w/_originals/a.jpg"}},
        {"SaveIntoReservedRefused", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'save', dir = 'sub/_originals' } }",
         "failed: save.dir must not enter the reserved directory \"_originals\": \"sub/_originals\"", {"w/a.jpg"},
         {"w/a.jpg"}},
        {"SaveDirDriveLetterRefused", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save', dir = 'C:x' } }",
         "failed: save.dir must be a relative path, got an absolute path \"C:x\"", {"w/a.jpg"}},
        {"SaveDirWideFirstCharacterThenColon", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'save', dir = 'é:x' } }",
         "failed: save.dir must be a relative path, got an absolute path \"é:x\"", {"w/a.jpg"}},
        {"SaveDirBackslashRefused", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save', dir = '\\\\x' } }",
         "failed: save.dir must be a relative path, got an absolute path \"\\x\"", {"w/a.jpg"}},
        {"SaveDirParentRefused", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save', dir = 'a\\\\..' } }",
         "failed: save.dir must not contain \"..\": \"a\\..\"", {"w/a.jpg"}},
        {"SaveNameWithSeparatorRefused", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save', name = 'a/b' } }",
         "failed: invalid save.name (must not contain path separators or relative components): \"a/b\"", {"w/a.jpg"}},
        {"SaveIntoOwnFolderIsTheSource", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "return { { op = 'save' } }",
         "done w/a.jpg", {"w/a.jpg"}, {"w/a.jpg"}, std::nullopt, std::nullopt, "w", "w"},
        {"SourceWithoutExtension", {{"w/a", F::jpeg}}, "w/a", "return { { op = 'save' } }",
         "failed: current buffer has no extension to determine the output file name", {"w/a"}},
        {"ConvertAfterSaveKeepsBoth", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'save', dir = 'a' }, { op = 'convert', format = 'avif', quality = 50 } }",
         "done o/a/a.avif", {"o/a/a.avif", "o/a/a.jpg", "w/_originals/a.jpg"}},
        {"QualityNote", {{"w/a.jpg", F::noisy_jpeg}}, "w/a.jpg",
         "return { { op = 'convert', format = 'webp', quality = 90, max_kb = 1 } }", "done o/a.webp",
         {"o/a.webp", "w/_originals/a.jpg"}, {}, std::nullopt, "Target size not reached, quality reduced to 40"},
        {"ArchiveFailureStillDone", {{"w/a.jpg", F::jpeg}, {"w/_originals", F::text}}, "w/a.jpg", CONVERT_WEBP,
         "done o/a.webp", {"o/a.webp", "w/_originals", "w/a.jpg"}, {"w/a.jpg", "w/_originals"}, std::nullopt,
         std::nullopt, "w", "o", "Failed to archive original ("},
        {"NotAnImage", {{"w/a.jpg", F::text}}, "w/a.jpg", CONVERT_WEBP,
         "failed: Failed to read image metadata: ", {"w/a.jpg"}, {"w/a.jpg"}},
        {"ScriptError", {{"w/a.jpg", F::jpeg}}, "w/a.jpg", "error('boom')", "failed: ", {"w/a.jpg"}, {"w/a.jpg"}},

        // HEIF-family pixels come upright from the decoder; their EXIF orientation turns nothing more.
        {"TurnedHeicConvertsUpright", {{"w/a.heic", F::heic_turned}}, "w/a.heic", CONVERT_WEBP, "done o/a.webp",
         {"o/a.webp", "w/_originals/a.heic"}, {}, std::pair{8, 16}},
        {"TurnedAvifConvertsUpright", {{"w/a.avif", F::avif_turned}}, "w/a.avif", CONVERT_WEBP, "done o/a.webp",
         {"o/a.webp", "w/_originals/a.avif"}, {}, std::pair{8, 16}},
        {"TurnedHeicScalesByUprightSize", {{"w/a.heic", F::heic_turned}}, "w/a.heic",
         "return { { op = 'scale', max_height = 8 } }", "done o/a.webp", {"o/a.webp", "w/_originals/a.heic"}, {},
         std::pair{4, 8}},
        {"PamConverts", {{"w/a.pam", F::pam}}, "w/a.pam", CONVERT_WEBP, "done o/a.webp",
         {"o/a.webp", "w/_originals/a.pam"}, {}, std::pair{3, 2}},

        // A file already lying where an intermediate would go belongs to someone else.
        {"UserWebpBesideJpegKept", {{"w/photo.jpg", F::jpeg}, {"w/photo.webp", F::text}}, "w/photo.jpg", CONVERT_WEBP,
         "done o/photo-1.webp", {"o/photo-1.webp", "w/_originals/photo.jpg", "w/photo.webp"}, {"w/photo.webp"}},
        {"UserWebpKeptWhenOutputIsWatch", {{"w/photo.jpg", F::jpeg}, {"w/photo.webp", F::text}}, "w/photo.jpg",
         CONVERT_WEBP, "done w/photo-1.webp", {"w/_originals/photo.jpg", "w/photo-1.webp", "w/photo.webp"},
         {"w/photo.webp"}, std::nullopt, std::nullopt, "w", "w"},
        {"UserWebpBesideScaleKept", {{"w/photo.jpg", F::jpeg}, {"w/photo.webp", F::text}}, "w/photo.jpg",
         "return { { op = 'scale', max_edge = 100 } }", "done o/photo-1.webp",
         {"o/photo-1.webp", "w/_originals/photo.jpg", "w/photo.webp"}, {"w/photo.webp"}, std::pair{100, 75}},
        {"ConvertBackToSourceFormatKeepsSource", {{"w/a.webp", F::webp}}, "w/a.webp",
         "return { { op = 'convert', format = 'avif', quality = 50 }, { op = 'convert', format = 'webp', "
         "quality = 80 } }",
         "done o/a-1.webp", {"o/a-1.webp", "w/_originals/a.webp"}},
        {"UpperCaseSourceWebp", {{"w/A.WEBP", F::webp}}, "w/A.WEBP", CONVERT_WEBP, "done o/A-1.WEBP",
         {"o/A-1.WEBP", "w/_originals/A.WEBP"}},

        // A failed run takes its unsaved intermediates with it; saved files stay.
        {"FailureRemovesIntermediate", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save', dir = '/abs' } }",
         "failed: save.dir must be a relative path, got an absolute path \"/abs\"", {"w/a.jpg"}, {"w/a.jpg"}},
        {"FailureAfterScaleAndConvert", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'scale', max_edge = 100 }, { op = 'convert', format = 'avif', quality = 50 }, "
         "{ op = 'save', name = '..' } }",
         "failed: invalid save.name (must not be empty, \".\" or \"..\"): \"..\"", {"w/a.jpg"}, {"w/a.jpg"}},
        {"FailureKeepsSavedFile", {{"w/a.jpg", F::jpeg}}, "w/a.jpg",
         "return { { op = 'save' }, { op = 'convert', format = 'webp', quality = 80 }, { op = 'save', name = '..' } }",
         "failed: invalid save.name (must not be empty, \".\" or \"..\"): \"..\"", {"o/a.jpg", "w/a.jpg"},
         {"w/a.jpg"}},

        // Photos and photos are two folders here: the save is a real copy.
        {"CaseDifferentOutputIsAnotherFolder", {{"photos/a.jpg", F::jpeg}}, "photos/a.jpg",
         "return { { op = 'save' } }", "done Photos/a.jpg", {"Photos/a.jpg", "photos/_originals/a.jpg"}, {},
         std::nullopt, std::nullopt, "photos", "Photos"},
    };
}

// Holds nothing of its own; GoogleTest builds a new instance for each row and hands the row over
// through GetParam().
class ExecutorTable : public ::testing::TestWithParam<Case> {};

// Lays out the row's files, runs the script on the source, then checks in turn the printed
// outcome, the files on disk, the bytes that had to stay, the details of a finished run and the
// log.
TEST_P(ExecutorTable, Case) {
    const Case& c = GetParam();
    TempDir root;
    // The log gets a directory of its own, because its files would otherwise turn up in the
    // listing of `root`.
    TempDir data;
    quillmat::logging::init(data.path());
    // Bytes are taken before the run for every file of the row. A name in `unchanged` must be one
    // of `files`: for another name the lookup below would yield an empty string to compare with.
    std::map<std::string, std::string> before;
    for (const auto& [rel, kind] : c.files) {
        make(kind, root / rel);
        before[rel] = testsupport::read_file(root / rel);
    }
    fs::create_directories(root / c.watch);
    const auto task = testsupport::make_task(root / c.watch, root / c.output);
    const auto source = root / c.source;
    const auto source_size = testsupport::size_of(source);

    const auto outcome = executor::run_ops(task, testsupport::script_with_body(c.body),
                                           quillmat::script::make_file_info(source, source_size), source,
                                           source_size);

    const auto printed = print(outcome, root.path());
    // An expectation that ends in ": " fixes only the beginning of the line and leaves open the
    // detail after it, as in "failed: Failed to read image metadata: ". Any other expectation must
    // match in full.
    if (c.expect.ends_with(": ")) {
        EXPECT_TRUE(printed.starts_with(c.expect)) << printed;
    } else {
        EXPECT_EQ(printed, c.expect);
    }
    EXPECT_EQ(testsupport::tree(root.path()), c.tree);
    for (const auto& rel : c.unchanged) {
        EXPECT_EQ(testsupport::read_file(root / rel), before[rel]) << rel << " was changed";
    }
    // Skipped and failed runs have no result to look at. A run that should have finished but did
    // not has already failed the comparison of the printed line.
    if (const auto* done = std::get_if<executor::OpsDone>(&outcome)) {
        EXPECT_EQ(done->source, source);
        EXPECT_EQ(done->result_size, testsupport::size_of(done->result));
        EXPECT_EQ(done->note, c.note);
        if (c.result_size_px) {
            EXPECT_EQ(testsupport::image_size(done->result), *c.result_size_px);
        }
    }
    if (!c.log.empty()) {
        // Flushed before reading, so that a line the logger still holds is not missed.
        quillmat::logging::flush();
        bool found = false;
        for (const auto& line : quillmat::logging::get_logs(1000)) found = found || line.find(c.log) != std::string::npos;
        EXPECT_TRUE(found) << "no log line with: " << c.log;
    }
}

// Each test takes its name from its row, as in Ops/ExecutorTable.Case/NilSkips. GoogleTest accepts
// only letters, digits and underscores here and wants each name once, which binds the `name` of a
// new row.
INSTANTIATE_TEST_SUITE_P(Ops, ExecutorTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A HEIF load that succeeds still leaves a message in libvips's shared error buffer; the next
// file's failure must carry its own text only.
TEST(Executor, FailureAfterHeifNamesNoOtherFile) {
    TempDir root;
    make(Fixture::heic_turned, root / "w/a.heic");
    testsupport::write_jpeg(root / "w/b.jpg", 64, 48);
    const std::string jpg = testsupport::read_file(root / "w/b.jpg");
    // Half of the file keeps the header but loses pixel data, so the size can still be read and
    // the failure comes while decoding. A file of plain text would fail earlier, at the metadata,
    // and test another message.
    testsupport::write_file(root / "w/b.jpg", jpg.substr(0, jpg.size() / 2));
    const auto task = testsupport::make_task(root / "w", root / "o");
    const auto script = testsupport::script_with_body(CONVERT_WEBP);

    const auto heic = root / "w/a.heic";
    // The size of 1 is not the real one; both runs get it from the caller, and the first is
    // expected to finish all the same.
    const auto first = executor::run_ops(task, script, quillmat::script::make_file_info(heic, 1), heic, 1);
    // Fatal on purpose: unless the HEIF file was loaded first, there is no earlier message that
    // could leak, and the checks below would show nothing.
    ASSERT_EQ(print(first, root.path()), "done o/a.webp");
    const auto broken = root / "w/b.jpg";
    const auto second = executor::run_ops(task, script, quillmat::script::make_file_info(broken, 1), broken, 1);
    const auto printed = print(second, root.path());
    EXPECT_TRUE(printed.starts_with("failed: Failed to decode: " + broken.string() + ": ")) << printed;
    // The second file is b.jpg, so "heic" in its error would have to come from the run before it.
    EXPECT_EQ(printed.find("heic"), std::string::npos) << printed;
}

// Says the end of a run is on record, or not, as it is told.
class EndOnRecord : public executor::Placements {
public:
    explicit EndOnRecord(bool recorded) : recorded_(recorded) {}
    // This call and the two below accept whatever the executor reports and keep nothing; only the
    // answer of ended() steers the run.
    void attempt() override {}
    void placing(const quillmat::fileops::Dir&, const std::string&, const quillmat::fileops::FilePin&) override {}
    void holding(const quillmat::fileops::Dir&, const std::string&, const quillmat::fileops::FilePin&) override {}
    // Gives the fixed answer and counts the question. With true the executor goes on to archive
    // the source, with false it leaves the source where it is; the test expects to be asked once
    // per run.
    bool ended() override {
        ++ends;
        return recorded_;
    }
    int ends = 0;

private:
    bool recorded_;
};

// The source goes into the archive only once the end of its run is on record; otherwise it stays
// where it is, the run is done all the same, and the log says why the source was not archived.
TEST(Executor, TheSourceIsArchivedOnlyOnceTheEndIsOnRecord) {
    TempDir data;
    quillmat::logging::init(data.path());
    // Both answers must give the same result file. Only the place of the source and the log may
    // differ.
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "on record" : "not on record");
        TempDir root;
        const auto source = root / "w/a.jpg";
        testsupport::write_jpeg(source, 40, 30);
        const auto task = testsupport::make_task(root / "w", root / "o");
        EndOnRecord placements(recorded);
        // The context takes the address of `placements`, which therefore has to live until run_ops
        // returns. No listed folder is given, so the source counts as seen through a watch.
        const executor::RunContext context{std::nullopt, &placements};
        const auto size = testsupport::size_of(source);
        const auto outcome = executor::run_ops(task, testsupport::script_with_body(CONVERT_WEBP),
                                               quillmat::script::make_file_info(source, size), source, size, context);
        EXPECT_EQ(print(outcome, root.path()), "done o/a.webp");
        EXPECT_EQ(placements.ends, 1);
        EXPECT_EQ(testsupport::tree(root.path()),
                  (std::vector<std::string>{"o/a.webp", recorded ? "w/_originals/a.jpg" : "w/a.jpg"}));
        quillmat::logging::flush();
        const auto logs = quillmat::logging::get_logs(1000);
        // The text includes the full path of the source. Each round has its own temporary root, so
        // a line from one round is not taken for a line of the other.
        const auto kept = "Failed to archive original (" + source.string() +
                          " left in place, may be re-processed): The end of its run could not be recorded";
        // Counts instead of searching: the refusal must be logged exactly once, at ERROR level,
        // and not at all when the source was archived.
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [&](const std::string& line) {
                                    return line.find(" ERROR ") != std::string::npos && line.ends_with(kept);
                                }),
                  recorded ? 0 : 1);
    }
}

// A save into the current buffer's own folder recognises the buffer by identity, not by spelling.
TEST(Executor, SaveSeesTheBufferThroughAnotherSpelling) {
    TempDir root;
    testsupport::write_jpeg(root / "w/a.jpg", 40, 30);
    const auto before = testsupport::read_file(root / "w/a.jpg");
    // "w/./" and "w" name one folder but differ as text. If the executor compared the spelling, it
    // would find a.jpg taken, save a-1.jpg beside it and archive the source.
    const auto task = testsupport::make_task(root / "w", root / "w/./");
    const auto source = root / "w/a.jpg";
    const auto outcome = executor::run_ops(task, testsupport::script_with_body("return { { op = 'save' } }"),
                                           quillmat::script::make_file_info(source, 1), source, 1);
    ASSERT_TRUE(std::holds_alternative<executor::OpsDone>(outcome)) << print(outcome, root.path());
    // A single file is left: the save made no second copy, and the source was not archived, since
    // it is the result.
    EXPECT_EQ(testsupport::tree(root.path()), std::vector<std::string>{"w/a.jpg"});
    EXPECT_EQ(testsupport::read_file(source), before);
}

// Links planted inside the task's folders: nothing may be written through them, and the file
// fails (or, for the archive, stays in place) with a message that names the link.
TEST(Executor, PlantedLinksCarryNothingOutside) {
    // One arrangement of links and what must come of it. An empty `log` means that the log is not
    // searched.
    struct LinkCase {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;  // link below root -> target below root
        std::string watch;
        std::string output;
        std::string body;
        std::string expect;  // beginning of the printed outcome
        std::string log = "";
    };
    // The conversion comes first, so the refused save leaves behind an unsaved intermediate that
    // the run has to clear away.
    const std::string SAVE_INTO_LINK =
        "return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save', dir = 'sub/link' } }";
    const std::string REFUSED = "failed: Failed to create output directory: ";
    // A link on the way to the output fails the run, whether it leads outside the task or into the
    // reserved folder. A link in place of the archive folder only keeps the source from being
    // archived, so that row still ends as done.
    const std::vector<LinkCase> cases = {
        {"OutputSubfolderLeadsOutside", {{"o/sub/link", "elsewhere"}}, "w", "o", SAVE_INTO_LINK, REFUSED},
        {"WatchSubfolderLeadsOutsideWhenOutputIsWatch", {{"w/sub/link", "elsewhere"}}, "w", "w", SAVE_INTO_LINK,
         REFUSED},
        {"OutputSubfolderLeadsIntoReservedFolder", {{"o/sub/link", "w/_originals"}}, "w", "o", SAVE_INTO_LINK,
         REFUSED},
        {"ArchiveFolderLeadsOutside", {{"w/_originals", "elsewhere"}}, "w", "o", CONVERT_WEBP, "done o/a.webp",
         "_originals is a symbolic link, not a real directory"},
    };
    TempDir data;
    quillmat::logging::init(data.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        testsupport::write_jpeg(root / "w/a.jpg", 40, 30);
        fs::create_directories(root / "elsewhere");
        // Made before the links, since one row uses this folder as a link's target; the last row
        // replaces it with a link.
        fs::create_directories(root / "w/_originals");
        for (const auto& [link, target] : c.links) {
            fs::create_directories((root / link).parent_path());
            // Makes room for the link. fs::remove deletes a folder only if it is empty, which
            // _originals still is here, and does nothing where the path does not exist yet.
            fs::remove(root / link);
            fs::create_directory_symlink(root / target, root / link);
        }
        const auto task = testsupport::make_task(root / c.watch, root / c.output);
        const auto source = root / "w/a.jpg";
        const auto size = testsupport::size_of(source);
        const auto outcome = executor::run_ops(task, testsupport::script_with_body(c.body),
                                               quillmat::script::make_file_info(source, size), source, size);
        const auto printed = print(outcome, root.path());
        EXPECT_TRUE(printed.starts_with(c.expect)) << printed;
        EXPECT_TRUE(fs::is_empty(root / "elsewhere")) << testsupport::tree(root / "elsewhere").size();
        // The source stays in all rows: either the run fails before archiving, or the archive
        // folder is refused.
        EXPECT_TRUE(fs::exists(source));
        // fs::is_empty follows links, so for a linked _originals it would look into "elsewhere"
        // again, which was checked above. A real one must be empty: nothing was archived, and
        // nothing was saved into it through o/sub/link.
        if (!fs::is_symlink(root / "w/_originals")) {
            EXPECT_TRUE(fs::is_empty(root / "w/_originals"));
        }
        // No half-written file may remain either, in the output or beside the source.
        for (const auto& rel : testsupport::tree(root.path())) {
            EXPECT_FALSE(rel.ends_with(".quillmat-tmp")) << rel;
        }
        if (!c.log.empty()) {
            quillmat::logging::flush();
            bool found = false;
            for (const auto& line : quillmat::logging::get_logs(1000)) {
                found = found || line.find(c.log) != std::string::npos;
            }
            EXPECT_TRUE(found) << "no log line with: " << c.log;
        }
    }
}

// Device and inode identify the folder itself, however its path is spelled. ::stat follows links,
// so for w/linked this gives the identity of linked-target, not of the link. If the call fails,
// the test is marked as failed and zeros are returned.
quillmat::fileops::FileId folder_id(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_dev, st.st_ino};
}

// How the source's folder is reached when the source moves: files seen through a watch only
// through real folders below the watch folder, files run now listed only through the folder it
// listed (the user's linked folders included). A swap in between makes the move fail and takes
// nothing from outside.
TEST(Executor, SourceFolderSwappedForALinkGivesUpNothingOutside) {
    // One way the source's folder may change between the moment the file was seen and the moment
    // it is moved. Every row expects the conversion to finish; what differs is whether the source
    // can be archived.
    struct SwapCase {
        std::string name;
        std::string source;       // below root
        bool listed;              // found by run now's listing (of the folder as it was before the swap)
        // Gets the root as an argument because the table is built before any row has its temporary
        // directory.
        std::function<void(const fs::path& root)> swap;  // what changes after the file was seen
        std::string expect;
        // The listing does not go into linked folders: w/linked/a.jpg never appears here, not even
        // while it exists.
        std::vector<std::string> watch_after;  // regular files below w, links to files included
        std::string log = "";
    };
    // Builds a swap that renames the folder to "<folder>.was" and puts a link in its place. The
    // names are captured by copy, because the returned function runs long after these parameters
    // are gone.
    const auto swap_for_link = [](const std::string& folder, const std::string& target) {
        return [=](const fs::path& root) {
            fs::rename(root / folder, root / (folder + ".was"));
            fs::create_directory_symlink(root / target, root / folder);
        };
    };
    const std::vector<SwapCase> cases = {
        {"WatchedFolderSwapped", "w/s/a.jpg", false, swap_for_link("w/s", "outside"), "done o/a.webp",
         {"file-link.jpg", "s.was/a.jpg"}, "s is a symbolic link, not a real directory"},
        {"WatchedUntouched", "w/s/a.jpg", false, [](const fs::path&) {}, "done o/a.webp",
         {"_originals/a.jpg", "file-link.jpg"}},
        {"ListedThroughUsersLink", "w/linked/a.jpg", true, [](const fs::path&) {}, "done o/a.webp",
         {"_originals/a.jpg", "file-link.jpg", "s/a.jpg"}},
        {"ListedLinkSwappedForAnother", "w/linked/a.jpg", true,
         [](const fs::path& root) {
             // Removes the link alone; linked-target and its a.jpg stay, while the same path now
             // leads to "outside".
             fs::remove(root / "w/linked");
             fs::create_directory_symlink(root / "outside", root / "w/linked");
         },
         "done o/a.webp", {"file-link.jpg", "s/a.jpg"}, "is no longer the folder that was listed"},
        // A link to a file is a file: the link is archived, what it points at stays.
        {"LinkToAFile", "w/file-link.jpg", false, [](const fs::path&) {}, "done o/file-link.webp",
         {"_originals/file-link.jpg", "s/a.jpg"}},
    };
    TempDir data;
    quillmat::logging::init(data.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        testsupport::write_jpeg(root / "w/s/a.jpg", 40, 30);
        // Bears the same name as the watched file, so after a swap the source's path still leads
        // to an image. A move that followed the path would succeed, and its loss would show in the
        // listing of "outside".
        testsupport::write_jpeg(root / "outside/a.jpg", 30, 20);
        testsupport::write_jpeg(root / "linked-target/a.jpg", 30, 20);
        testsupport::write_jpeg(root / "file-target.jpg", 30, 20);
        fs::create_directory_symlink(root / "linked-target", root / "w/linked");
        fs::create_symlink(root / "file-target.jpg", root / "w/file-link.jpg");
        const auto task = testsupport::make_task(root / "w", root / "o");
        const auto source = root / c.source;
        const auto size = testsupport::size_of(source);
        executor::RunContext context;
        // Must be taken before the swap: it stands for the folder as run now listed it. Taken
        // afterwards, it would match the new target and the change could not be noticed.
        if (c.listed) context.listed_folder = folder_id(source.parent_path());
        c.swap(root.path());
        const auto outcome = executor::run_ops(task, testsupport::script_with_body(CONVERT_WEBP),
                                               quillmat::script::make_file_info(source, size), source, size, context);
        EXPECT_EQ(print(outcome, root.path()), c.expect);
        EXPECT_EQ(testsupport::tree(root / "w"), c.watch_after);
        // Checked for every row, including those without a swap: nothing may have been taken from
        // this folder or added to it.
        EXPECT_EQ(testsupport::tree(root / "outside"), std::vector<std::string>{"a.jpg"});
        EXPECT_TRUE(fs::exists(root / "file-target.jpg"));
        if (c.name == "LinkToAFile") {
            // The archive holds the link itself, not a copy of the picture it points at.
            EXPECT_TRUE(fs::is_symlink(root / "w/_originals/file-link.jpg"));
        }
        if (!c.log.empty()) {
            quillmat::logging::flush();
            bool found = false;
            for (const auto& line : quillmat::logging::get_logs(1000)) {
                // Both texts must be in the same line, so that the reason belongs to a failed
                // archive and not to some other message.
                found = found || (line.find("Failed to archive original") != std::string::npos &&
                                  line.find(c.log) != std::string::npos);
            }
            EXPECT_TRUE(found) << "no archive failure with: " << c.log;
        }
    }
}

// Every decode draws what its operation holds from the process's image budget and gives it back:
// the decoded pixels, a scale's target and the encoder's working memory.
TEST(Executor, EachDecodeReservesWhatItsOperationHolds) {
    namespace pixel_budget = quillmat::pixel_budget;
    using quillmat::transcode::OutputFormat;
    TempDir root;
    testsupport::write_jpeg(root / "w/a.jpg", 400, 300);
    const auto task = testsupport::make_task(root / "w", root / "o");
    const auto source = root / "w/a.jpg";
    const auto size = testsupport::size_of(source);
    // The budget is shared by the whole process, and other tests may have drawn on it, so
    // reservations are counted as a difference from this point on.
    auto& budget = pixel_budget::process_budget();
    const auto before = budget.stats();
    const auto outcome = executor::run_ops(
        task,
        testsupport::script_with_body("return { { op = 'scale', max_edge = 100 }, "
                                      "{ op = 'convert', format = 'avif', quality = 50 } }"),
        quillmat::script::make_file_info(source, size), source, size);
    EXPECT_EQ(print(outcome, root.path()), "done o/a.avif");
    const auto after = budget.stats();
    // One reservation per operation: the conversion decodes the scaled intermediate afresh instead
    // of keeping the pixels of the first decode.
    EXPECT_EQ(after.reservations - before.reservations, 2u);
    EXPECT_EQ(after.in_use, 0u);
    // At least a byte a pixel, decoded and resized alike, beside the encoders' working memory.
    const std::uint64_t scale = 400 * 300 + 100 * 75 + pixel_budget::encoder_bytes(OutputFormat::Webp, 100, 75);
    // The conversion starts from the scaled image, hence 100 * 75 = 7500 pixels. The scale holds
    // both images, 120000 + 7500 = 127500, beside the memory of the WebP encoder.
    const std::uint64_t convert = 100 * 75 + pixel_budget::encoder_bytes(OutputFormat::Avif, 100, 75);
    // The larger of the two, not their sum: the operations run one after the other, and the first
    // gives its share back. It is a lower bound only, as pixels may take more than one byte.
    EXPECT_GE(after.peak, std::max(scale, convert));

    // A header the decoder refuses (far more than its limit of pixels) reserves nothing, so it
    // keeps nobody waiting for memory it will never use.
    testsupport::write_file(root / "w/huge.ppm", "P6\n20000 20000\n255\n" + std::string(100, '\0'));
    // The header declares 20000 x 20000, which is 400 million pixels, but only 100 bytes of them
    // follow. The refusal has to come from the header alone.
    const auto huge = root / "w/huge.ppm";
    const auto refused = executor::run_ops(
        task, testsupport::script_with_body("return { { op = 'convert', format = 'avif', quality = 50 } }"),
        quillmat::script::make_file_info(huge, 120), huge, 120);
    EXPECT_TRUE(std::holds_alternative<quillmat::Error>(refused));
    // Compared with the count after the first run: the refused file must not have added a
    // reservation, not even one given back at once.
    EXPECT_EQ(budget.stats().reservations, after.reservations);
}

}  // namespace
