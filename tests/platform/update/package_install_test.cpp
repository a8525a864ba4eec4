#include "tests/support/update_fixtures.h"
#include "tests/support/interrupted_install.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/update/package_install.h"

using namespace testsupport;
using namespace quillmat::platform;
namespace fs = std::filesystem;

namespace {

struct Installed {
    TempDir dir;
    fs::path prefix = dir / "prefix";
    Installed() {
        write_program(prefix, "0.9.7");
        write_file(prefix / "lib/birch_run/a.txt", "old a");
    }
    std::string package_of(const fs::path& tree) { return pack_tree(tree, dir / (tree.filename().string() + ".tar.gz")); }
};

}  // namespace

TEST(PackageInstall, AFailedReplacementPutsBackWhatWasReplaced) {
    Installed w;
    // "zz" sorts last: by then a.txt has been replaced and made/ created, and the file standing
    // where the package has a folder makes the move fail.
    write_file(w.prefix / "lib/birch_run/zz", "a file where a folder is");
    const auto tree = w.dir / "release";
    write_program(tree, "1.0.0");
    write_file(tree / "lib/birch_run/a.txt", "new a");
    write_file(tree / "lib/birch_run/made/new.txt", "new file in a new folder");
    write_file(tree / "lib/birch_run/zz/inside", "a file in a folder");

    auto st = install_package(w.package_of(tree), InstallTarget{w.prefix});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().chain().find("lib/birch_run/zz"), std::string::npos) << st.error().chain();
    EXPECT_EQ(read_file(w.prefix / "lib/birch_run/a.txt"), "old a");
    EXPECT_EQ(read_file(w.prefix / "lib/birch_run/zz"), "a file where a folder is");
    EXPECT_FALSE(fs::exists(w.prefix / "lib/birch_run/made"));
    EXPECT_EQ(run_program(w.prefix), "0.9.7\n");
    EXPECT_EQ(staging_folder(w.prefix), fs::path());
}

TEST(PackageInstall, RefusesPackagesThatAreNotAPlainTreeWithTheProgram) {
    Installed w;
    const auto with_link = w.dir / "with_link";
    write_program(with_link, "1.0.0");
    fs::create_symlink("/etc/passwd", with_link / "bin/passwd");
    const auto without_program = w.dir / "without_program";
    write_file(without_program / "share/readme", "no program");
    const auto dotdot = w.dir / "dotdot.tar.gz";
    write_file(w.dir / "escape", "outside");
    write_program(w.dir / "dotdot_src", "1.0.0");
    run_command("cd " + shell_quote(w.dir / "dotdot_src") + " && tar -czPf " + shell_quote(dotdot) +
                " bin ../escape");

    struct Case {
        const char* name;
        std::string package;
        const char* expected;
    };
    const Case cases[] = {
        {"symbolic link", w.package_of(with_link), "something other than files and folders"},
        {"no program", w.package_of(without_program), "no program"},
        {"path with ..", read_file(dotdot), "unsafe path"},
        {"not an archive", "just text", "not a .tar.gz"},
    };
    for (const auto& c : cases) {
        auto st = install_package(c.package, InstallTarget{w.prefix});
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().chain().find(c.expected), std::string::npos) << c.name << ": " << st.error().chain();
        EXPECT_EQ(run_program(w.prefix), "0.9.7\n") << c.name;
        EXPECT_FALSE(fs::exists(w.prefix / "bin/passwd")) << c.name;
    }
    EXPECT_FALSE(fs::exists(w.prefix.parent_path().parent_path() / "escape"));
}

TEST(PackageInstall, LocatesOnlyAUserInstalledTree) {
    TempDir dir;
    write_program(dir / "prefix", "0.9.7");
    auto own = locate_install(dir / "prefix/bin/birch_run");
    ASSERT_TRUE(own) << own.error().chain();
    EXPECT_EQ(own->prefix, dir / "prefix");

    auto system = locate_install("/usr/bin/birch_run");
    ASSERT_FALSE(system);
    EXPECT_NE(system.error().chain().find("updates come through the package manager"), std::string::npos);
    auto build_tree = locate_install(dir / "build/shell/birch_run");
    ASSERT_FALSE(build_tree);
    EXPECT_NE(build_tree.error().chain().find("not from an installed tree"), std::string::npos);

    // A prefix the user cannot write to is not therefore a system-wide install: the message says which.
    auto unwritable = locate_install(dir / "gone/bin/birch_run");
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().chain().find("cannot write to " + (dir / "gone/bin").string()), std::string::npos)
        << unwritable.error().chain();
    EXPECT_EQ(unwritable.error().chain().find("system-wide"), std::string::npos) << unwritable.error().chain();
}

// A sparse entry's holes would be left out (a 2 GiB file written as 0 bytes) or unpack past the
// size cap uncounted: the package is refused.
TEST(PackageInstall, RefusesASparseEntry) {
    Installed w;
    const auto tree = w.dir / "sparse";
    write_program(tree, "1.0.0");
    write_file(tree / "lib/birch_run/data", "");
    fs::resize_file(tree / "lib/birch_run/data", 2ull << 30);
    const auto package = w.dir / "sparse.tar.gz";
    ASSERT_EQ(run_command("tar -C " + shell_quote(tree) + " --sparse -czf " + shell_quote(package) + " ."), "");

    auto st = install_package(read_file(package), InstallTarget{w.prefix});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().chain().find("sparse file"), std::string::npos) << st.error().chain();
    EXPECT_EQ(run_program(w.prefix), "0.9.7\n");
    EXPECT_EQ(read_file(w.prefix / "lib/birch_run/a.txt"), "old a");
}

namespace {

// An installed 0.9.7 and the package of 1.0.0, which replaces two files, adds one beside them and
// one in folders the install creates: five moves, the program's last.
struct Upgrade : Installed {
    std::string package;
    Upgrade() {
        write_file(prefix / "lib/birch_run/b.txt", "old b");
        const auto tree = dir / "release";
        write_program(tree, "1.0.0");
        write_file(tree / "lib/birch_run/a.txt", "new a");
        write_file(tree / "lib/birch_run/b.txt", "new b");
        write_file(tree / "lib/birch_run/new.txt", "new file");
        write_file(tree / "share/birch_run/extra/new.txt", "new in a new folder");
        package = package_of(tree);
    }
    static constexpr std::size_t MOVES = 5;

    void install_killed_after(std::size_t kill_after) {
        testsupport::install_killed_after(kill_after, package, prefix);
    }
    fs::path staging() const { return staging_folder(prefix); }

    void expect_old_version(const std::string& label) {
        EXPECT_EQ(run_program(prefix), "0.9.7\n") << label;
        EXPECT_EQ(read_file(prefix / "lib/birch_run/a.txt"), "old a") << label;
        EXPECT_EQ(read_file(prefix / "lib/birch_run/b.txt"), "old b") << label;
        EXPECT_FALSE(fs::exists(prefix / "lib/birch_run/new.txt")) << label;
        EXPECT_FALSE(fs::exists(prefix / "share")) << label << ": a folder the update created stayed";
    }

    void expect_new_version(const std::string& label) {
        EXPECT_EQ(run_program(prefix), "1.0.0\n") << label;
        EXPECT_EQ(read_file(prefix / "lib/birch_run/a.txt"), "new a") << label;
        EXPECT_EQ(read_file(prefix / "lib/birch_run/b.txt"), "new b") << label;
        EXPECT_EQ(read_file(prefix / "lib/birch_run/new.txt"), "new file") << label;
        EXPECT_EQ(read_file(prefix / "share/birch_run/extra/new.txt"), "new in a new folder") << label;
    }
};

}  // namespace

// A kill between two moves leaves a mixed tree, which the repair at the next start puts back to
// the old version whole; a kill after the program's own move leaves every file in place with
// only the done mark missing, and the repair finishes that install instead.
TEST(PackageInstall, AnInstallKilledMidwayIsRepairedAtTheNextStart) {
    for (std::size_t kill_after = 1; kill_after <= Upgrade::MOVES; ++kill_after) {
        const bool all_moved = kill_after == Upgrade::MOVES;
        const std::string label = "killed after move " + std::to_string(kill_after);
        Upgrade w;
        w.install_killed_after(kill_after);
        EXPECT_EQ(read_file(w.prefix / "lib/birch_run/a.txt"), "new a") << label << ": the kill changed nothing";

        auto repaired = repair_interrupted_installs(InstallTarget{w.prefix});
        ASSERT_TRUE(repaired) << repaired.error().chain();
        ASSERT_EQ(repaired->done.size(), 1u) << label;
        EXPECT_NE(repaired->done.front().find(all_moved ? "finished" : "rolled back"), std::string::npos)
            << label << ": " << repaired->done.front();
        EXPECT_FALSE(repaired->program_replaced) << label;
        if (all_moved) w.expect_new_version(label);
        else w.expect_old_version(label);
        EXPECT_EQ(w.staging(), fs::path()) << label << ": staging left behind";
        auto again = repair_interrupted_installs(InstallTarget{w.prefix});
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->done.empty()) << label;

        if (all_moved) continue;
        ASSERT_TRUE(install_package(w.package, InstallTarget{w.prefix})) << label;
        w.expect_new_version(label + ", then installed again");
    }
}

// A second start (another instance, another user, a relaunch while the first is still quitting)
// runs its repair while an install is under way in another process. It must leave that install
// alone: undoing it, or finishing it, under the running install deletes the staging folder the
// install still moves from, and the two leave a mixed tree with nothing left to repair it. Nor
// may a second install start over it.
TEST(PackageInstall, AnInstallUnderWayInAnotherProcessIsLeftAlone) {
    for (const std::size_t pause_after : {std::size_t{1}, Upgrade::MOVES}) {
        const std::string label = "paused after move " + std::to_string(pause_after);
        Upgrade w;
        PausedInstall install(pause_after, w.package, w.prefix);
        ASSERT_TRUE(install.paused()) << label;
        const auto before = tree_snapshot(w.prefix);
        ASSERT_TRUE(fs::exists(w.staging() / "journal")) << label;

        auto repaired = repair_interrupted_installs(InstallTarget{w.prefix});
        ASSERT_TRUE(repaired) << label << ": " << repaired.error().chain();
        EXPECT_TRUE(repaired->install_under_way) << label;
        EXPECT_TRUE(repaired->done.empty()) << label << ": " << repaired->done.front();
        EXPECT_FALSE(repaired->program_replaced) << label;
        EXPECT_EQ(tree_snapshot(w.prefix), before) << label << ": the repair changed the tree";

        auto second = install_package(w.package, InstallTarget{w.prefix});
        ASSERT_FALSE(second) << label;
        EXPECT_NE(second.error().chain().find("under way"), std::string::npos) << label << ": " << second.error().chain();
        EXPECT_EQ(tree_snapshot(w.prefix), before) << label << ": the second install changed the tree";

        EXPECT_TRUE(install.finish()) << label;
        w.expect_new_version(label);
        EXPECT_EQ(w.staging(), fs::path()) << label;
        // The lock went with the install: the next repair looks, and finds nothing to do.
        auto after = repair_interrupted_installs(InstallTarget{w.prefix});
        ASSERT_TRUE(after) << label;
        EXPECT_FALSE(after->install_under_way) << label;
        EXPECT_TRUE(after->done.empty()) << label;
    }
}

// A power cut on a file system that does not keep renames in order across folders can keep the
// program's move and lose an earlier one. The roll-back of such a tree replaces the program and
// says so, for the new program that may be running it to hand over.
TEST(PackageInstall, ARollBackThatReplacesTheProgramSaysSo) {
    Upgrade w;
    w.install_killed_after(Upgrade::MOVES);
    // The lost move: the added file is back where it was unpacked.
    fs::rename(w.prefix / "lib/birch_run/new.txt", w.staging() / "new/lib/birch_run/new.txt");

    auto repaired = repair_interrupted_installs(InstallTarget{w.prefix});
    ASSERT_TRUE(repaired) << repaired.error().chain();
    ASSERT_EQ(repaired->done.size(), 1u);
    EXPECT_NE(repaired->done.front().find("rolled back"), std::string::npos) << repaired->done.front();
    EXPECT_TRUE(repaired->program_replaced);
    w.expect_old_version("the lost move");
}

namespace {

fs::path normal(const fs::path& folder) {
    auto n = folder.lexically_normal();
    return n.has_filename() ? n : n.parent_path();
}

// The order in which an install or a repair syncs folders and takes the steps that rely on them.
struct SyncLog {
    std::vector<std::string> events;
    InstallObserver observer() {
        InstallObserver o;
        o.file_moved = [this](std::size_t, std::size_t) { events.push_back("moved"); };
        o.folder_synced = [this](const fs::path& folder) { events.push_back("sync " + normal(folder).string()); };
        o.marking_done = [this] { events.push_back("done"); };
        o.discarding_old_copies = [this] { events.push_back("discard"); };
        return o;
    }
    std::size_t first(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) - events.begin();
    }
    // Where the folder was synced the first time; past the end when it never was.
    std::size_t synced(const fs::path& folder) const {
        return first("sync " + normal(folder).string());
    }
    // The staging folder, from the folders synced inside it.
    fs::path staging(const fs::path& prefix) const {
        for (const auto& e : events) {
            if (!e.starts_with("sync ")) continue;
            const fs::path folder = fs::path(e.substr(5)).lexically_relative(prefix);
            const auto top = folder.begin();
            if (top != folder.end() && top->string().starts_with(".birch_run-update")) return prefix / *top;
        }
        return {};
    }
};

}  // namespace

// Without these syncs a power cut could keep a later step (the done mark, the removal of the kept
// old copies) and lose the renames it relies on, and the repair would then delete the only copies
// of the old files.
TEST(PackageInstall, EveryFolderChangedIsSyncedBeforeTheStepThatReliesOnIt) {
    struct Case {
        const char* name;
        std::size_t kill_after;  // 0: the install runs to its end
        const char* step;        // the first step that relies on the syncs
        std::vector<fs::path> prefix_folders;
        std::vector<fs::path> staging_folders;
    };
    const std::vector<fs::path> installed = {"bin", "lib/birch_run", "share/birch_run/extra", "share/birch_run",
                                             "share", "."};
    const std::vector<fs::path> moved_from = {"new/bin", "new/lib/birch_run", "new/share/birch_run/extra",
                                              "old/bin", "old/lib/birch_run"};
    const Case cases[] = {
        {"an install", 0, "done", installed, moved_from},
        {"an install finished at start", Upgrade::MOVES, "done", installed, moved_from},
        // The created folders are removed again, which changes the prefix itself.
        {"an install rolled back at start", Upgrade::MOVES - 1, "discard", {"lib/birch_run", "."},
         {"old/lib/birch_run"}},
    };
    for (const auto& c : cases) {
        Upgrade w;
        SyncLog log;
        if (c.kill_after == 0) {
            ASSERT_TRUE(install_package(w.package, InstallTarget{w.prefix}, log.observer())) << c.name;
            // The kept old copies are linked, and those links on disk, before the first move.
            const fs::path staging = log.staging(w.prefix);
            ASSERT_NE(staging, fs::path()) << c.name;
            for (const fs::path kept : {"old/bin", "old/lib/birch_run"}) {
                EXPECT_LT(log.synced(staging / kept), log.first("moved")) << c.name << ": " << kept;
            }
        } else {
            w.install_killed_after(c.kill_after);
            ASSERT_TRUE(repair_interrupted_installs(InstallTarget{w.prefix}, log.observer())) << c.name;
        }
        const std::size_t step = log.first(c.step);
        EXPECT_LT(step, log.events.size()) << c.name << ": no " << c.step;
        EXPECT_LE(step, log.first("discard")) << c.name << ": the old copies went first";
        EXPECT_LT(log.first("discard"), log.events.size()) << c.name << ": the old copies were kept";
        for (const auto& folder : c.prefix_folders) {
            EXPECT_LT(log.synced(w.prefix / folder), step) << c.name << ": " << folder;
        }
        const fs::path staging = log.staging(w.prefix);
        ASSERT_NE(staging, fs::path()) << c.name;
        for (const auto& folder : c.staging_folders) {
            EXPECT_LT(log.synced(staging / folder), step) << c.name << ": " << folder;
        }
    }
}

TEST(PackageInstall, DesktopEntryPointsAtTheInstalledProgram) {
    const std::string entry = "[Desktop Entry]\nName=Birch Run\nTryExec=birch_run\nExec=birch_run %U\nIcon=x\n";
    EXPECT_EQ(localise_desktop_entry(entry, "/home/ann/.local/bin/birch_run"),
              "[Desktop Entry]\nName=Birch Run\nTryExec=/home/ann/.local/bin/birch_run\n"
              "Exec=/home/ann/.local/bin/birch_run %U\nIcon=x\n");
    EXPECT_EQ(localise_desktop_entry("Exec=birch_run\n", "/home/a b/$x/bin/birch_run"),
              "Exec=\"/home/a b/\\\\$x/bin/birch_run\"\n");
    EXPECT_EQ(localise_desktop_entry("Exec=birch_runner\n", "/p/bin/birch_run"), "Exec=birch_runner\n");
}
