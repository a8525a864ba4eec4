/*
 * Exercises the fileops layer against real temporary folders: atomic writes, numbered names that
 * replace nothing, moves into reserved folders, the sweep of left-over temporary files, and
 * removals that judge a file before deleting it. A typical test lays out files, makes one call,
 * then compares the returned path or error text, the bytes and the sorted folder listing, so that
 * a stray temporary file fails it too. Later tests set the process-wide hooks faults::before and
 * faults::after, which see the rename, link and unlink calls and can make them fail with a chosen
 * errno; a faults::Scope has to be alive around such hooks. Tests that need a second file system
 * or a FUSE mount skip themselves where there is none.
 */
#include "core/base/fileops.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "core/base/utf8.h"
#include "core/engine/engine_paths.h"
#include "tests/support/rename_faults.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace fileops = quillmat::fileops;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Lists files, folders and links of one level, without descending. Iteration order is unspecified,
// so the sort is what lets callers compare with a literal list, which must itself be in byte
// order. A folder that does not exist throws, so a comparison with an empty list also shows that
// the folder is there.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A scratch folder on another file system than the default temporary folder, when there is one.
std::optional<fs::path> other_volume_dir(const fs::path& here) {
    struct stat a, b;
    // Equal device numbers mean one file system, where a plain rename would succeed and the
    // copying the callers want to see would not happen.
    if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
    // mkdtemp overwrites the six X's in place, so the template has to be a mutable string;
    // afterwards it holds the real path. The caller owns the folder and removes it.
    std::string tmpl = "/dev/shm/birch-fileops-XXXXXX";
    if (!mkdtemp(tmpl.data())) return std::nullopt;
    return fs::path(tmpl);
}

}  // namespace

TEST(WriteAtomic, ReplacesTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "photo.webp", "old contents");
    // This name lacks the machine and process part that the module's own temporary names carry, so
    // the write cannot collide with it and has no claim to it.
    write_file(dir / "photo.webp.quillmat-tmp", "left by a crash");
    ASSERT_TRUE(fileops::write_atomic(dir / "photo.webp", "new"));
    EXPECT_EQ(read_file(dir / "photo.webp"), "new");
    // A stale temporary file of an earlier run is not ours to touch; ours is gone.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"photo.webp", "photo.webp.quillmat-tmp"}));

    // Empty contents are a valid write: the file must exist with zero bytes, not be skipped.
    ASSERT_TRUE(fileops::write_atomic(dir / "empty.bin", ""));
    EXPECT_TRUE(fs::exists(dir / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
}

TEST(WriteAtomic, RefusesTargetsWithoutFileName) {
    TempDir dir;
    // The three differ in how they lack a name: the file name of "" and of "/" is empty, while
    // that of "sub/.." is "..", so a check for emptiness alone would let the last one through.
    for (const fs::path& target : {fs::path(""), fs::path("/"), dir / "sub" / ".."}) {
        auto r = fileops::write_atomic(target, "x");
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error().chain(), "target has no file name") << target;
    }
    // The refusal comes before anything touches the disk: not even "sub" was made.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, ReportsTheSystemErrorAndLeavesTargetUnchanged) {
    TempDir dir;
    auto missing = fileops::write_atomic(dir / "nope" / "a.webp", "x");
    ASSERT_FALSE(missing);
    // The chain is the bare system text with no path in front; callers that want the path have to
    // add it.
    EXPECT_EQ(missing.error().chain(), "No such file or directory");

    // Renaming a file onto a folder fails; the folder stays and no temporary file is left.
    fs::create_directories(dir / "a.webp");
    // Here the temporary file can be written, since its folder exists; the failure comes at the
    // last step, the rename, and so the cleanup after it is tested too.
    auto onto_dir = fileops::write_atomic(dir / "a.webp", "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().chain(), "Is a directory");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.webp"});
}

TEST(UniquePath, NumbersTakenNames) {
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        std::string expected;
    };
    // The number goes in front of the last extension, so "archive.tar.gz" becomes
    // "archive.tar-1.gz". A leading dot starts no extension, which puts the number at the end of
    // ".profile", while a trailing dot counts as one: "name." gives "name-1.". Counting starts at
    // 1 and stops at the first free number, so with "a.jpg" and "a-2.jpg" taken the gap at 1 is
    // used.
    const std::vector<Case> cases = {
        {{}, "photo.jpg", "photo.jpg"},
        {{}, "odd name..", "odd name.."},
        {{"photo.jpg", "photo-1.jpg", "photo-2.jpg"}, "photo.jpg", "photo-3.jpg"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
        {{"README"}, "README", "README-1"},
        {{".profile"}, ".profile", ".profile-1"},
        {{"name."}, "name.", "name-1."},
        {{"a.jpg", "a-2.jpg"}, "a.jpg", "a-1.jpg"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& t : c.taken) write_file(dir / t, "x");
        EXPECT_EQ(fileops::unique_path(dir.path(), c.name), dir / c.expected) << c.name;
    }
}

TEST(UniquePath, CountsDanglingLinksAndUnreadablePlacesAsFree) {
    TempDir dir;
    fs::create_symlink(dir / "gone", dir / "link.jpg");
    // The existence query follows the link and finds nothing at its end. The answer is therefore a
    // suggestion, not a claim: write_unique, tested below, treats the same kind of link as holding
    // its name.
    EXPECT_EQ(fileops::unique_path(dir.path(), "link.jpg"), dir / "link.jpg");
    write_file(dir / "file", "x");
    // A status query below a regular file fails (not a folder), so the name counts as free.
    EXPECT_EQ(fileops::unique_path(dir / "file", "a.jpg"), dir / "file" / "a.jpg");
}

TEST(WriteUnique, NeverReplacesAnExistingFile) {
    TempDir dir;
    write_file(dir / "out.webp", "first");
    auto placed = fileops::write_unique(dir.path(), "out.webp", "second");
    ASSERT_TRUE(placed) << placed.error().chain();
    EXPECT_EQ(*placed, dir / "out-1.webp");
    EXPECT_EQ(read_file(dir / "out.webp"), "first");
    EXPECT_EQ(read_file(dir / "out-1.webp"), "second");
    // A dangling link holds its name too: it is not replaced by a file.
    fs::create_symlink(dir / "gone", dir / "l.webp");
    // Claiming a name without replacing looks at the link itself and not at its target, so the
    // name is taken and the number moves on to 1.
    auto beside_link = fileops::write_unique(dir.path(), "l.webp", "x");
    ASSERT_TRUE(beside_link);
    EXPECT_EQ(*beside_link, dir / "l-1.webp");
    EXPECT_TRUE(fs::is_symlink(dir / "l.webp"));
}

TEST(MoveToReservedDir, CreatesFolderAndNumbersClashes) {
    TempDir watch;
    write_file(watch / "a.jpg", "one");
    auto first = fileops::move_to_reserved_dir(watch.path(), "_originals", watch / "a.jpg");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, watch / "_originals" / "a.jpg");

    // The reserved folder is flat: the "sub" part of the source's path is dropped, which is how
    // two sources from different folders come to clash on one name.
    write_file(watch / "sub" / "a.jpg", "two");
    auto second = fileops::move_to_reserved_dir(watch.path(), "_originals", watch / "sub" / "a.jpg");
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, watch / "_originals" / "a-1.jpg");
    EXPECT_EQ(read_file(watch / "_originals" / "a.jpg"), "one");
    EXPECT_EQ(read_file(watch / "_originals" / "a-1.jpg"), "two");
    EXPECT_FALSE(fs::exists(watch / "sub" / "a.jpg"));
}

TEST(MoveToReservedDir, ReportsFolderAndMissingSource) {
    TempDir watch;
    write_file(watch / "_quillmat_failed", "a file where the folder should be");
    write_file(watch / "b.jpg", "b");
    auto blocked = fileops::move_to_reserved_dir(watch.path(), "_quillmat_failed", watch / "b.jpg");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(),
              "Failed to create reserved directory: " + (watch / "_quillmat_failed").string());
    // The outer message names the folder, and the system's reason hangs below it as a single
    // cause. The cause's text is not compared here.
    EXPECT_EQ(blocked.error().causes().size(), 1u);
    EXPECT_TRUE(fs::exists(watch / "b.jpg"));

    // The reserved folder is made before the source is looked at, so it exists, empty, after this
    // failure; the listing below would throw if it did not.
    auto missing = fileops::move_to_reserved_dir(watch.path(), "_originals", watch / "gone.jpg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              "Failed to copy into " + (watch / "_originals").string() + ": No such file or directory");
    EXPECT_TRUE(names_in(watch / "_originals").empty());
}

TEST(MoveToReservedDir, CopiesAcrossFileSystems) {
    TempDir watch;
    auto elsewhere = other_volume_dir(watch.path());
    if (!elsewhere) GTEST_SKIP() << "no second file system to move from";
    // The name is taken in the archive beforehand, so the copying path has to number its result
    // just as the renaming path does.
    write_file(watch / "_originals" / "a.jpg", "already here");
    write_file(*elsewhere / "a.jpg", "from another volume");
    ::chmod((*elsewhere / "a.jpg").c_str(), 0640);

    auto moved = fileops::move_to_reserved_dir(watch.path(), "_originals", *elsewhere / "a.jpg");
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_EQ(*moved, watch / "_originals" / "a-1.jpg");
    EXPECT_EQ(read_file(*moved), "from another volume");
    // A newly created file would get its mode from the umask, commonly 0644. Finding 0640 shows
    // that the copy took over the source's mode.
    EXPECT_EQ(fs::status(*moved).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(fs::exists(*elsewhere / "a.jpg"));
    // The exact listing also rules out a temporary file left over from the copy.
    EXPECT_EQ(names_in(watch / "_originals"), (std::vector<std::string>{"a-1.jpg", "a.jpg"}));
    fs::remove_all(*elsewhere);
}

TEST(MoveToReservedDir, FailedCopyLeavesNothingUnderTheFinalName) {
    TempDir watch;
    auto elsewhere = other_volume_dir(watch.path());
    if (!elsewhere) GTEST_SKIP() << "no second file system to move from";
    // A folder renames across volumes no better than a file, and cannot be copied as one.
    fs::create_directories(*elsewhere / "dir.jpg");
    auto r = fileops::move_to_reserved_dir(watch.path(), "_originals", *elsewhere / "dir.jpg");
    ASSERT_FALSE(r);
    // Compares the outer message alone, leaving open which system error the attempt to copy a
    // folder ends with.
    EXPECT_EQ(r.error().message(), "Failed to copy into " + (watch / "_originals").string());
    EXPECT_TRUE(names_in(watch / "_originals").empty());
    EXPECT_TRUE(fs::exists(*elsewhere / "dir.jpg"));
    fs::remove_all(*elsewhere);
}

TEST(MoveToReservedDir, ConcurrentSameNamedFilesAreAllKept) {
    TempDir watch;
    constexpr int kThreads = 8;
    constexpr int kFiles = 200;
    // Each file has the same name but its own number as contents, so that a file lost to an
    // overwrite shows up later as a missing number.
    for (int i = 0; i < kFiles; ++i) write_file(watch / ("s" + std::to_string(i)) / "same.jpg", std::to_string(i));

    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    {
        // The inner block matters: the jthreads join when the vector goes out of scope, so the
        // checks below run after the last move has ended.
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&] {
                // The atomic increment hands each index to one thread. Every thread stops at its
                // first draw past the end, so the counter finishes at 208: 200 files and one
                // surplus draw for each of the 8 threads.
                for (int i = next++; i < kFiles; i = next++) {
                    auto r = fileops::move_to_reserved_dir(watch.path(), "_originals",
                                                           watch / ("s" + std::to_string(i)) / "same.jpg");
                    if (!r) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> contents;
    for (const auto& name : names_in(watch / "_originals")) contents.insert(read_file(watch / "_originals" / name));
    // Counts distinct contents, not names: had one move replaced another's file, fewer than 200
    // numbers would be left even though no call reported a failure.
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kFiles));
}

TEST(WriteUnique, ConcurrentWritersOfOneNameAllLand) {
    TempDir out;
    std::vector<std::string> placed(200);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&, t] {
                // Thread t takes t, t + 8, t + 16 and so on; thread 3 writes 3, 11, up to 195. No
                // two threads share an index, so they can store into the presized vector without a
                // lock.
                for (int i = t; i < 200; i += 8) {
                    auto r = fileops::write_unique(out.path(), "photo.webp", std::to_string(i));
                    if (r) placed[i] = r->filename().string();
                }
            });
        }
    }
    // Reads back through the returned name, which shows that the name reported to a writer is the
    // one its own bytes went to, not just that 200 files exist.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(read_file(out / placed[i]), std::to_string(i));
    EXPECT_EQ(names_in(out.path()).size(), 200u);
}

TEST(SamePathIgnoreCase, ComparesComponentsThenLowerCasedText) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Two comparisons, and either one is enough. By components, doubled and trailing slashes and
    // an inner "." do not count, but case does; by lower-cased text, case does not count but each
    // slash does. So "/A/b/" and "/a/b" fail both: the first over the A, the second over the
    // trailing slash. Lower-casing is not case folding: the last Σ of a word becomes ς, which
    // matches "/σοφος" but not "/σοφοσ".
    const std::vector<Case> cases = {
        {"/Photos/IMG.JPG", "/photos/img.jpg", true},
        {"/a/b", "/a//b/", true},
        {"/a/./b", "/a/b", true},
        {"./a", "a", false},
        {"/A/b/", "/a/b", false},
        {"/ÄRGER/Straße.JPG", "/ärger/straße.jpg", true},
        {"/ΣΟΦΟΣ", "/σοφος", true},
        {"/ΣΟΦΟΣ", "/σοφοσ", false},
        {"/a/b", "/a/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fileops::same_path_ignore_case(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(RemoveStaleTemps, OnlyThisMachinesFilesOfProcessesThatAreGone) {
    TempDir root;
    TempDir outside;
    // A child that has ended and been reaped: its process id names no live process.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    // The wait is needed: until it is reaped, an ended child still occupies its process id and
    // would look alive to a check by id.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string here(fileops::machine_tag());
    // Picks a fixed tag of the same length as the real one, and another if this machine happens to
    // carry the first, so the two always differ.
    const std::string other_machine = here == "0123456789ab" ? "ba9876543210" : "0123456789ab";
    const auto temp = [](const std::string& machine, pid_t pid, const std::string& name) {
        // The shape the sweep reads: the target's name, a dot, the machine tag, the writer's
        // process id, a further part, and the suffix. Machine and process id decide whether the
        // file may go.
        return name + "." + machine + "-" + std::to_string(pid) + "-0123456789ab.quillmat-tmp";
    };
    const auto ours = [&](pid_t pid, const std::string& name) { return temp(here, pid, name); };
    write_file(root / ours(gone, "a.webp"), "dead writer");
    write_file(root / "_originals" / ours(gone, "b.jpg"), "dead writer, archive copy");
    write_file(root / "sub" / ours(gone, "c.webp"), "dead writer, subfolder");
    write_file(root / ours(::getpid(), "d.webp"), "live writer");
    write_file(root / "photo.jpg.quillmat-tmp", "someone else's name");
    // The same process id on another machine sharing the folder, and a name that says no machine.
    write_file(root / temp(other_machine, gone, "f.webp"), "another machine's writer");
    write_file(root / ("g.webp." + std::to_string(gone) + "-0123456789ab.quillmat-tmp"), "no machine named");
    write_file(outside / ours(gone, "e.webp"), "behind a link");
    fs::create_directory_symlink(outside.path(), root / "linked");

    // Without recursion the sweep still enters the archive folder: the two removed are "a.webp" in
    // the root and "b.jpg" in _originals. "c.webp" in the ordinary subfolder stays until the
    // recursive call below, which finds just that one.
    EXPECT_EQ(fileops::remove_stale_temps(root.path(), false), 2u);
    EXPECT_TRUE(fs::exists(root / "sub" / ours(gone, "c.webp")));
    EXPECT_EQ(fileops::remove_stale_temps(root.path(), true), 1u);
    EXPECT_EQ(names_in(root.path()),
              (std::vector<std::string>{"_originals", ours(::getpid(), "d.webp"), temp(other_machine, gone, "f.webp"),
                                        "g.webp." + std::to_string(gone) + "-0123456789ab.quillmat-tmp", "linked",
                                        "photo.jpg.quillmat-tmp", "sub"}));
    EXPECT_TRUE(fs::is_empty(root / "_originals"));
    // The linked folder was not entered even by the recursive sweep, so a link cannot lead it to
    // delete files outside the root.
    EXPECT_TRUE(fs::exists(outside / ours(gone, "e.webp")));
}

TEST(RemoveStaleTemps, TemporaryNamesWeWriteCarryThisMachine) {
    TempDir dir;
    auto opened = fileops::open_below(dir.path(), "", false);
    ASSERT_TRUE(opened);
    auto name = fileops::write_temp(*opened, "a.webp", "x");
    ASSERT_TRUE(name);
    // Ties the names written in practice to the ones built by hand in the test above. If the
    // writer's format and the sweep's parsing drifted apart, left-over files would stay for good
    // or be misjudged.
    EXPECT_TRUE(name->starts_with("a.webp." + std::string(fileops::machine_tag()) + "-" + std::to_string(::getpid()) + "-"))
        << *name;
    EXPECT_EQ(fileops::machine_tag().size(), 12u);
}

// ---- file systems that refuse no-replace renames, hard links or moves between folders ----

namespace faults = testsupport::rename_faults;

// One kind of file system, described by the errno its calls fail with. Claiming a name has three
// ways, tried from best to worst: a no-replace rename, a hard link, and an empty placeholder that
// a plain rename then replaces. A row decides which of them remain.
struct Refusal {
    const char* what;
    int renameat2_err;  // every no-replace rename fails with this
    int linkat_err;     // every hard link fails with this (0: links work)
    int between_err;    // every plain rename between two folders fails with this (0: it works)
};

// The first three rows differ in the error code alone, since the fallback has to recognise each
// code as "not supported here" and not as a real failure. The last two also refuse plain renames
// between folders, which leaves copying as the way into the archive.
const std::vector<Refusal> REFUSALS = {
    {"no-replace flag unknown, links refused", EINVAL, EPERM, 0},
    {"no-replace flag unknown, links unsupported", EINVAL, ENOSYS, 0},
    {"no renameat2 at all, links unsupported", ENOSYS, EOPNOTSUPP, 0},
    {"no links, and no renames between folders", EINVAL, EPERM, EXDEV},
    {"renames between folders refused with a plain error", EPERM, EPERM, EPERM},
};

// googletest finds this by the type's namespace, so it must stay in the same one as Refusal;
// without it a failure would print the struct as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class RefusingFileSystem : public ::testing::TestWithParam<Refusal> {
protected:
    void SetUp() override {
        faults::before = [r = GetParam()](const faults::Move& m) -> int {
            switch (m.call) {
                // The condition groups as (between folders or not EPERM) ? error : 0. A row with
                // EINVAL or ENOSYS thus refuses each no-replace rename, while the EPERM row
                // refuses it between folders and lets it work inside one. Zero lets the real call
                // go ahead.
                case faults::Call::renameat2: return m.between_folders() || r.renameat2_err != EPERM ? r.renameat2_err : 0;
                case faults::Call::linkat: return r.linkat_err;
                case faults::Call::renameat: return m.between_folders() ? r.between_err : 0;
                // Removals work in all rows, so a placeholder or temporary file found at the end
                // was forgotten, not impossible to delete.
                case faults::Call::unlinkat:
                case faults::Call::unlink: return 0;
            }
            return 0;
        };
    }
    faults::Scope scope_;
};

TEST_P(RefusingFileSystem, SavesArchivesAndNumbersWithoutReplacingAnything) {
    SCOPED_TRACE(GetParam().what);
    TempDir watch;
    TempDir out;
    write_file(out / "photo.webp", "earlier output");
    auto first = fileops::write_unique(out.path(), "photo.webp", "new output");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, out / "photo-1.webp");
    auto second = fileops::write_unique(out.path(), "fresh.webp", "only one");
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, out / "fresh.webp");
    EXPECT_EQ(read_file(out / "photo.webp"), "earlier output");
    EXPECT_EQ(read_file(out / "photo-1.webp"), "new output");
    EXPECT_EQ(read_file(out / "fresh.webp"), "only one");

    // The archive already holds the name, so a fallback that used a plain rename straight onto it
    // would destroy "archived before".
    write_file(watch / "_originals" / "a.jpg", "archived before");
    write_file(watch / "a.jpg", "the source");
    auto moved = fileops::move_to_reserved_dir(watch.path(), "_originals", watch / "a.jpg");
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_EQ(*moved, watch / "_originals" / "a-1.jpg");
    EXPECT_EQ(read_file(watch / "_originals" / "a-1.jpg"), "the source");
    EXPECT_EQ(read_file(watch / "_originals" / "a.jpg"), "archived before");
    EXPECT_FALSE(fs::exists(watch / "a.jpg"));
    // No placeholder or temporary file is left anywhere.
    EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{"fresh.webp", "photo-1.webp", "photo.webp"}));
    EXPECT_EQ(names_in(watch / "_originals"), (std::vector<std::string>{"a-1.jpg", "a.jpg"}));
}

// Test names may not contain spaces, so the row's index names the case and the SCOPED_TRACE in the
// test supplies the description.
INSTANTIATE_TEST_SUITE_P(Table, RefusingFileSystem, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The parameterised suite is registered as "Table/RefusingFileSystem", so this plain test shares
// neither its fixture nor its hook and brings its own scope.
TEST(RefusingFileSystem, PlaceholderGivesWayWhenTheFinalRenameFails) {
    faults::Scope scope;
    TempDir out;
    // With the first two ways refused, the write is driven to the placeholder, and then the plain
    // rename onto it fails. Both the empty placeholder and the temporary file must go, or the
    // folder would keep an empty "photo.webp" that looks like an output.
    faults::before = [](const faults::Move& m) -> int {
        if (m.call == faults::Call::renameat2) return EINVAL;
        if (m.call == faults::Call::linkat) return EPERM;
        return m.call == faults::Call::renameat ? EIO : 0;
    };
    auto r = fileops::write_unique(out.path(), "photo.webp", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Input/output error");
    EXPECT_TRUE(names_in(out.path()).empty());
}

// The move into a reserved folder had to copy, and the source's folder lets the user read but not
// change it: the copy goes again and the move fails, so that no later run adds another copy.
TEST(RefusingFileSystem, CopyWhoseSourceStaysIsTakenBack) {
    faults::Scope scope;
    for (const char* reserved : {"_originals", "_quillmat_failed"}) {
        SCOPED_TRACE(reserved);
        TempDir watch;
        write_file(watch / "a.jpg", "the source");
        // Keeps the watch folder's inode, because the hook is handed an open folder descriptor and
        // no path.
        struct stat watch_st {};
        ASSERT_EQ(::stat(watch.path().c_str(), &watch_st), 0);
        faults::before = [&](const faults::Move& m) -> int {
            // Refusing the move between folders with EXDEV is what makes the code copy, as it
            // would between two volumes.
            if (m.call == faults::Call::renameat2 && m.between_folders()) return EXDEV;
            struct stat st {};
            // The copy in the reserved folder is called "a.jpg" as well, so the name alone is not
            // enough: comparing inodes refuses the removal of the source while letting the removal
            // of the copy through.
            const bool in_watch = ::fstat(m.from_dir, &st) == 0 && st.st_ino == watch_st.st_ino;
            return m.call == faults::Call::unlinkat && in_watch && m.from == "a.jpg" ? EACCES : 0;
        };
        // A second run shows the point of taking the copy back: had the first one stayed, this run
        // would add "a-1.jpg", and so on with each start.
        for (int run = 0; run < 2; ++run) {
            auto moved = fileops::move_to_reserved_dir(watch.path(), reserved, watch / "a.jpg");
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().chain(), "Failed to remove copied source file: " + (watch / "a.jpg").string() +
                                                 ": Permission denied");
            EXPECT_TRUE(names_in(watch / reserved).empty());
            EXPECT_EQ(read_file(watch / "a.jpg"), "the source");
        }
    }
}

// A real FUSE mount (bindfs): its renames know no no-replace flag. With hard links refused on top,
// every way of claiming a name but the placeholder is gone.
class FuseMount : public ::testing::Test {
protected:
    // Each skip returns before mounted_ is set. googletest still calls TearDown after a skip in
    // SetUp, and the flag keeps it from unmounting something that was not mounted.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse on this machine";
        if (std::system("command -v bindfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "bindfs is not installed";
        fs::create_directories(backing_ / "d");
        fs::create_directories(mount_ / "m");
        // Allowing other users onto a mount needs a system-wide FUSE setting when one is not root;
        // going without it lets an ordinary user run the test.
        const auto cmd = "bindfs --no-allow-other '" + (backing_ / "d").string() + "' '" + (mount_ / "m").string() +
                         "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "FUSE mounting is not allowed here";
        mounted_ = true;
    }
    void TearDown() override {
        if (!mounted_) return;
        // The unmount tool has different names between FUSE versions, so the commands are tried in
        // turn and one success is enough. This must happen here, before the TempDir members are
        // destroyed, while the mount point is still in use as one.
        const auto cmd = "fusermount -u '" + (mount_ / "m").string() + "' 2>/dev/null || fusermount3 -u '" +
                         (mount_ / "m").string() + "' 2>/dev/null || umount '" + (mount_ / "m").string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    fs::path dir() const { return mount_ / "m"; }

    TempDir backing_;
    TempDir mount_;
    bool mounted_ = false;
    faults::Scope scope_;
};

TEST_F(FuseMount, SavesAndArchivesWithAndWithoutHardLinks) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links work" : "hard links refused");
        if (!links) {
            // Set in the second round and left in place, which is why the round with working links
            // has to come first.
            faults::before = [](const faults::Move& m) -> int { return m.call == faults::Call::linkat ? EPERM : 0; };
        }
        // A folder for each round, so that the second does not number its names around the files
        // of the first.
        const auto w = dir() / (links ? "w1" : "w2");
        write_file(w / "a.jpg", "source");
        write_file(w / "out.webp", "earlier");
        auto placed = fileops::write_unique(w, "out.webp", "new");
        ASSERT_TRUE(placed) << placed.error().chain();
        EXPECT_EQ(*placed, w / "out-1.webp");
        EXPECT_EQ(read_file(w / "out.webp"), "earlier");
        auto moved = fileops::move_to_reserved_dir(w, "_originals", w / "a.jpg");
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_EQ(read_file(w / "_originals" / "a.jpg"), "source");
        EXPECT_EQ(names_in(w), (std::vector<std::string>{"_originals", "out-1.webp", "out.webp"}));
    }
}


// A removal judges the very file it removes. What someone puts under the name while it judges is
// theirs and stays; what it judges not to be ours goes back under its name, or, when the name was
// taken meanwhile, stays beside it under a private one.
TEST(RemoveIf, RemovesOnlyTheFileItJudged) {
    // The fields ours and name_taken_while_judged are the two inputs; the rest is what must come
    // out for each of their four combinations.
    struct Case {
        std::string name;
        bool ours;
        bool name_taken_while_judged;
        fileops::Removal removal;
        std::vector<std::string> left;  // the folder afterwards, private names shown as "aside"
        std::string under_name;  // the bytes left under the name
    };
    const std::vector<Case> cases = {
        {"Ours", true, false, fileops::Removal::removed, {}, ""},
        {"NotOurs", false, false, fileops::Removal::not_ours, {"a.webp"}, "mine"},
        {"OursWhileAnotherTakesTheName", true, true, fileops::Removal::removed, {"a.webp"}, "theirs"},
        {"NotOursWhileAnotherTakesTheName", false, true, fileops::Removal::not_ours, {"a.webp", "aside"}, "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = dir / "a.webp";
        write_file(target, "mine");
        const auto judged = [&](const struct stat& st) {
            // Writing under the name from inside the judgement works because the file has already
            // been moved aside by then. If it were judged in place, this write would change the
            // very file being judged.
            if (c.name_taken_while_judged) write_file(target, "theirs");
            // "mine" has 4 bytes and "theirs" has 6, so the size check fails if the judge is
            // handed the status of the newcomer instead of the file set aside.
            return S_ISREG(st.st_mode) && st.st_size == 4 && c.ours;
        };
        EXPECT_EQ(fileops::remove_if(target, judged).what, c.removal);
        std::vector<std::string> left;
        for (const auto& name : names_in(dir.path())) left.push_back(name == "a.webp" ? name : "aside");
        EXPECT_EQ(left, c.left);
        if (!c.under_name.empty()) {
            EXPECT_EQ(read_file(target), c.under_name);
        }
        for (const auto& name : names_in(dir.path())) {
            if (name != "a.webp") {
                // What was set aside and could not go back must still hold the original bytes;
                // nothing may be lost when the name is taken.
                EXPECT_EQ(read_file(dir / name), "mine");
            }
        }
    }
    TempDir dir;
    // With no file there the result is absent, even though this judge would agree to remove
    // anything.
    EXPECT_EQ(fileops::remove_if(dir / "none.webp", [](const struct stat&) { return true; }).what, fileops::Removal::absent);
}

// ---- names near the file system's 255-byte limit ----

namespace {

// A file name of exactly `bytes` bytes ending in ".webp", padded with `pad` (ASCII, or Japanese at
// three bytes a character, as pictures named after a page's title are).
std::string name_of(std::size_t bytes, const std::string& pad) {
    // Works in bytes, not characters. For 200 bytes with the three-byte pad, the stem gets 195:
    // "n-" is 2, 64 characters bring it to 194, and one 'x' fills the gap. Fewer than 7 bytes
    // would make the unsigned subtractions wrap.
    const std::size_t stem_bytes = bytes - std::string_view(".webp").size();
    std::string stem = "n-";
    while (stem.size() + pad.size() <= stem_bytes) stem += pad;
    stem.append(stem_bytes - stem.size(), 'x');
    return stem + ".webp";
}

}  // namespace

// Every name that fits the file system is written, though the private name the write begins under
// could not hold all of it: that one keeps as much as fits, cut between two characters (so that it
// is still known as temporary), with the part that says whose it is whole (so that the sweep takes
// it once its writer is gone). A numbered variant that no longer fits fails, naming itself; the
// private name of a removal fits too.
TEST(LongNames, EveryNameThatFitsIsWrittenUnderAPrivateNameThatFits) {
    for (const std::string pad : {"a", "写"}) {
        // The lengths straddle the point where the private suffix stops fitting. In the shape used
        // by the sweep test above, it takes 40 bytes plus the digits of the process id: a 200-byte
        // name still fits whole with seven digits (247), while one of 215 is too long even with a
        // single digit (256).
        for (const std::size_t bytes : {200, 210, 215, 230, 250, 254, 255}) {
            const std::string name = name_of(bytes, pad);
            SCOPED_TRACE(name);
            TempDir dir;
            std::vector<std::string> temps;
            faults::Scope clear;
            faults::before = [&](const faults::Move& m) {
                // The private name is not returned by the call, so it is caught at the move that
                // gives the file its final name: the source of that move is the private name.
                if (m.to == name) temps.emplace_back(m.from);
                return 0;
            };
            auto written = fileops::write_atomic(dir / name, "bytes");
            ASSERT_TRUE(written) << written.error().chain();
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
            EXPECT_EQ(read_file(dir / name), "bytes");
            ASSERT_EQ(temps.size(), 1u);
            EXPECT_LE(temps[0].size(), 255u);
            // A cut in the middle of a three-byte character would leave invalid UTF-8; the ASCII
            // pad cannot show this, which is why both pads are run.
            EXPECT_TRUE(quillmat::utf8::is_valid(temps[0])) << temps[0];
            EXPECT_TRUE(quillmat::engine::is_temp_file(temps[0])) << temps[0];
            // The writes and removals below are not to be recorded.
            faults::before = nullptr;

            auto again = fileops::write_unique(dir.path(), name, "again");
            // Five is the length of ".webp", and "-1" adds two bytes: 250 becomes 252 and fits,
            // while 254 becomes 256 and must fail with the numbered name in the error.
            const std::string numbered = name.substr(0, name.size() - 5) + "-1.webp";
            if (numbered.size() <= 255) {
                ASSERT_TRUE(again) << again.error().chain();
                EXPECT_EQ(*again, dir / numbered);
            } else {
                ASSERT_FALSE(again);
                EXPECT_NE(again.error().chain().find(numbered + ": File name too long"), std::string::npos)
                    << again.error().chain();
            }

            // A writer that dies after its private file is written.
            const pid_t writer = ::fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                auto opened = fileops::open_below(dir.path(), "", false);
                ::_exit(opened && fileops::write_temp(*opened, name, "x") ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(writer, &status, 0), writer);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // Exactly one file is swept, which shows that the shortened name still carries its
            // machine and process id whole.
            EXPECT_EQ(fileops::remove_stale_temps(dir.path(), false), 1u);

            std::string aside;
            // The extra callback is told the private name the file is to be set aside under, which
            // is how a caller can record it; here it is kept to check its length and encoding.
            const auto removed = fileops::remove_if(
                dir / name, [](const struct stat&) { return true; },
                [&](const std::string& a) {
                    aside = a;
                    return true;
                });
            EXPECT_EQ(removed.what, fileops::Removal::removed) << removed.why;
            EXPECT_LE(aside.size(), 255u);
            EXPECT_TRUE(quillmat::utf8::is_valid(aside)) << aside;
            EXPECT_FALSE(fs::exists(dir / name));
        }
    }
}

// A disk that takes shorter names than it reports: a removal's private name is cut until the disk
// takes it, and the name noted for a removal cut short is the one the file went under.
TEST(LongNames, ARemovalOnADiskThatTakesLessThanItReportsSetsTheFileAsideUnderANameItTakes) {
    // Below the 250 bytes of the name, so that a private name cut merely to the reported limit is
    // still refused and has to be cut further.
    constexpr std::size_t TAKES = 200;
    TempDir dir;
    const std::string name = name_of(250, "a");
    write_file(dir / name, "half made");
    faults::Scope clear;
    faults::before = [&](const faults::Move& m) {
        return m.call == faults::Call::renameat && m.to.size() > TAKES ? ENAMETOOLONG : 0;
    };
    std::vector<std::string> noted;
    std::string went_under;
    // Runs after the real call with its result, so refused attempts are passed over and the name
    // kept is the one that worked.
    faults::after = [&](const faults::Move& m, int rc) {
        if (rc == 0 && m.from == name) went_under = m.to;
    };
    const auto removed = fileops::remove_if(
        dir / name, [](const struct stat&) { return true; },
        [&](const std::string& aside) {
            noted.push_back(aside);
            return true;
        });
    EXPECT_EQ(removed.what, fileops::Removal::removed) << removed.why;
    EXPECT_TRUE(names_in(dir.path()).empty());
    ASSERT_FALSE(noted.empty());
    // The callback may run once for each name tried. The last one noted has to be the one in use,
    // or a later start would look for the file under a name it does not have.
    EXPECT_EQ(noted.back(), went_under);
    EXPECT_LE(went_under.size(), TAKES);
    EXPECT_TRUE(quillmat::utf8::is_valid(went_under)) << went_under;
}

// A removal that a process's end cut short, finished from where it set the file aside: our file
// goes, another goes back under its name, or stays aside when the name was taken since.
TEST(FinishRemoval, RemovesOursAndPutsBackTheRest) {
    // Unlike in the test above, the file starts out under its private name, as a process that
    // ended between setting it aside and deleting it leaves it.
    struct Case {
        std::string name;
        bool ours;
        bool name_taken;
        fileops::Removal removal;
        std::vector<std::string> left;
    };
    const std::string aside = "a.webp.removing-x.quillmat-tmp";
    const std::vector<Case> cases = {
        {"Ours", true, false, fileops::Removal::removed, {}},
        {"NotOurs", false, false, fileops::Removal::not_ours, {"a.webp"}},
        {"NotOursAndTheNameTaken", false, true, fileops::Removal::not_ours, {"a.webp", aside}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / aside, "set aside");
        if (c.name_taken) write_file(dir / "a.webp", "theirs");
        // Takes the folder, the private name and the original name separately: the original is
        // where a file judged not to be ours is put back, provided it is free.
        const auto done = fileops::finish_removal(dir.path(), aside, "a.webp", [&](const struct stat&) { return c.ours; });
        EXPECT_EQ(done.what, c.removal) << done.why;
        EXPECT_EQ(names_in(dir.path()), c.left);
        if (!c.left.empty()) {
            // Where the name was free, the bytes set aside are back under it; where it was taken,
            // the newcomer's bytes are untouched.
            EXPECT_EQ(read_file(dir / "a.webp"), c.name_taken ? "theirs" : "set aside");
        }
    }
    TempDir dir;
    // Nothing under the private name means that the removal had already been completed or had not
    // begun, so finishing it again is harmless and reports absent.
    EXPECT_EQ(fileops::finish_removal(dir.path(), aside, "a.webp", [](const struct stat&) { return true; }).what,
              fileops::Removal::absent);
}
