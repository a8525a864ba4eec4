#include "tests/support/update_fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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
    // "zz" sorts after "a.txt": by then a.txt has been replaced, and the folder standing where the
    // file should go makes the rename fail.
    fs::create_directories(w.prefix / "lib/birch_run/zz/inside");
    const auto tree = w.dir / "release";
    write_program(tree, "1.0.0");
    write_file(tree / "lib/birch_run/a.txt", "new a");
    write_file(tree / "lib/birch_run/new.txt", "new file");
    write_file(tree / "lib/birch_run/zz", "a file where a folder is");

    auto st = install_package(w.package_of(tree), InstallTarget{w.prefix});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().chain().find("lib/birch_run/zz"), std::string::npos) << st.error().chain();
    EXPECT_EQ(read_file(w.prefix / "lib/birch_run/a.txt"), "old a");
    EXPECT_FALSE(fs::exists(w.prefix / "lib/birch_run/new.txt"));
    EXPECT_EQ(run_program(w.prefix), "0.9.7\n");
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

// An install killed between two moves leaves a mixed tree; the repair at the next start puts the
// old version back whole, and a later install still works.
TEST(PackageInstall, AnInstallKilledMidwayIsRolledBackAtTheNextStart) {
    for (const std::size_t kill_after : {1u, 2u, 3u, 4u}) {
        Installed w;
        write_file(w.prefix / "lib/birch_run/b.txt", "old b");
        const auto tree = w.dir / "release";
        write_program(tree, "1.0.0");
        write_file(tree / "lib/birch_run/a.txt", "new a");
        write_file(tree / "lib/birch_run/b.txt", "new b");
        write_file(tree / "lib/birch_run/new.txt", "new file");
        const std::string package = w.package_of(tree);  // four files: the program moves fourth

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            InstallObserver observer;
            observer.file_moved = [&](std::size_t moved, std::size_t) {
                if (moved == kill_after) raise(SIGKILL);
            };
            (void)install_package(package, InstallTarget{w.prefix}, observer);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "killed after " << kill_after;
        EXPECT_EQ(read_file(w.prefix / "lib/birch_run/a.txt"), "new a") << "the kill left the tree mixed";

        auto repaired = repair_interrupted_installs(InstallTarget{w.prefix});
        ASSERT_TRUE(repaired) << repaired.error().chain();
        ASSERT_EQ(repaired->size(), 1u) << kill_after;
        EXPECT_NE(repaired->front().find("rolled back"), std::string::npos) << repaired->front();
        EXPECT_EQ(run_program(w.prefix), "0.9.7\n") << kill_after;
        EXPECT_EQ(read_file(w.prefix / "lib/birch_run/a.txt"), "old a") << kill_after;
        EXPECT_EQ(read_file(w.prefix / "lib/birch_run/b.txt"), "old b") << kill_after;
        EXPECT_FALSE(fs::exists(w.prefix / "lib/birch_run/new.txt")) << kill_after;
        for (const auto& e : fs::directory_iterator(w.prefix)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".birch_run-update")) << "staging left behind";
        }
        auto again = repair_interrupted_installs(InstallTarget{w.prefix});
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty());

        ASSERT_TRUE(install_package(package, InstallTarget{w.prefix}));
        EXPECT_EQ(run_program(w.prefix), "1.0.0\n");
        EXPECT_EQ(read_file(w.prefix / "lib/birch_run/new.txt"), "new file");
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
