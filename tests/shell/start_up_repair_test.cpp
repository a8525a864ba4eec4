// The program itself, run from an installed tree that an update install cut short, where it cannot
// open a display: the repair has to be done before the window, so it is done all the same.
#include <gtest/gtest.h>

#include "tests/support/interrupted_install.h"
#include "tests/support/update_fixtures.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// An installed tree whose program is this build's, cut short in an update to a package of shell
// scripts that moves lib/birch_run/a.txt, lib/birch_run/new.txt, then the program.
struct CutShort {
    TempDir dir;
    fs::path prefix = dir / "prefix";
    fs::path program = prefix / "bin/birch_run";
    std::string package;

    CutShort() {
        fs::create_directories(prefix / "bin");
        fs::copy_file(BIRCH_RUN_PROGRAM, program);
        write_file(prefix / "lib/birch_run/a.txt", "old a");
        write_program(dir / "release", "1.0.0");
        write_file(dir / "release/lib/birch_run/a.txt", "new a");
        write_file(dir / "release/lib/birch_run/new.txt", "new file");
        package = pack_tree(dir / "release", dir / "release.tar.gz");
    }

    // Puts this build's program in place of the one in the tree, as a new version that was moved in.
    void make_build_the_new_program() {
        fs::copy_file(BIRCH_RUN_PROGRAM, prefix / "bin/.next");
        fs::rename(prefix / "bin/.next", program);
    }

    // Starts the installed program without a display; its output and exit status.
    std::string start(const std::string& arguments = "") {
        fs::create_directories(dir / "home");
        return run_command("cd " + shell_quote(dir.path()) + " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" +
                           shell_quote(dir / "home") + " XDG_RUNTIME_DIR=" + shell_quote(dir.path()) +
                           " QUILL_MAT_DATA_DIR=" + shell_quote(dir / "data") + " " + shell_quote(program) +
                           arguments + " 2>&1; echo \"exit $?\"");
    }

    std::string log() const {
        std::string all;
        if (!fs::is_directory(dir / "data/logs")) return all;
        for (const auto& e : fs::directory_iterator(dir / "data/logs")) all += read_file(e.path());
        return all;
    }
};

}  // namespace

TEST(StartUpRepair, AnInstallCutShortIsRolledBackBeforeTheWindowOpens) {
    CutShort t;
    install_killed_after(1, t.package, t.prefix);
    ASSERT_EQ(read_file(t.prefix / "lib/birch_run/a.txt"), "new a");

    const auto out = t.start();
    EXPECT_NE(out.find("cannot open a display"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 1"), std::string::npos) << out;
    EXPECT_EQ(read_file(t.prefix / "lib/birch_run/a.txt"), "old a") << out;
    EXPECT_EQ(staging_folder(t.prefix), fs::path()) << out;
    EXPECT_NE(t.log().find("rolled back an update install that was cut short"), std::string::npos) << t.log();
}

// A start while an install into the tree is under way in another process (a relaunch during the
// first instance's install): the install is not this start's to repair, and the window start goes
// on without touching it.
TEST(StartUpRepair, AnInstallUnderWayInAnotherProcessIsLeftToFinish) {
    CutShort t;
    PausedInstall install(1, t.package, t.prefix);
    ASSERT_TRUE(install.paused());
    const auto before = tree_snapshot(t.prefix);

    const auto out = t.start();
    EXPECT_NE(out.find("cannot open a display"), std::string::npos) << out;
    EXPECT_EQ(tree_snapshot(t.prefix), before) << out;
    EXPECT_NE(t.log().find("under way in another process"), std::string::npos) << t.log() << out;

    EXPECT_TRUE(install.finish());
    EXPECT_EQ(read_file(t.prefix / "lib/birch_run/a.txt"), "new a");
    EXPECT_EQ(read_file(t.prefix / "lib/birch_run/new.txt"), "new file");
    EXPECT_EQ(run_program(t.prefix), "1.0.0\n");
    EXPECT_EQ(staging_folder(t.prefix), fs::path());
}

// Every file moved, only the done mark missing: the program that starts is the new one, and it
// keeps its install rather than rolling the files back underneath itself.
TEST(StartUpRepair, AnInstallCutShortAfterTheProgramMovedIsFinished) {
    CutShort t;
    install_killed_after(3, t.package, t.prefix);
    t.make_build_the_new_program();

    const auto out = t.start();
    EXPECT_NE(out.find("cannot open a display"), std::string::npos) << out;
    EXPECT_EQ(read_file(t.prefix / "lib/birch_run/a.txt"), "new a") << out;
    EXPECT_EQ(read_file(t.prefix / "lib/birch_run/new.txt"), "new file") << out;
    EXPECT_EQ(fs::file_size(t.program), fs::file_size(BIRCH_RUN_PROGRAM)) << "the program was rolled back";
    EXPECT_EQ(staging_folder(t.prefix), fs::path()) << out;
    EXPECT_NE(t.log().find("finished an update install that was cut short"), std::string::npos) << t.log();
}

// A tree where the program's move survived a power cut and an earlier one did not is rolled back,
// program and all: the running program is then no longer the installed one and hands over to the
// restored program with its own arguments.
TEST(StartUpRepair, ARollBackThatReplacesTheRunningProgramStartsTheRestoredOne) {
    CutShort t;
    const auto marker = t.dir / "restored-ran";
    write_file(t.program, "#!/bin/sh\necho \"0.9.7 $*\" > " + shell_quote(marker) + "\n");
    install_killed_after(3, t.package, t.prefix);
    t.make_build_the_new_program();
    fs::rename(t.prefix / "lib/birch_run/new.txt", staging_folder(t.prefix) / "new/lib/birch_run/new.txt");

    const auto out = t.start(" --automation 'two words'");
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    EXPECT_EQ(read_file(marker), "0.9.7 --automation two words\n") << out;
    EXPECT_EQ(read_file(t.prefix / "lib/birch_run/a.txt"), "old a");
    EXPECT_FALSE(fs::exists(t.prefix / "lib/birch_run/new.txt"));
    EXPECT_EQ(staging_folder(t.prefix), fs::path());
    EXPECT_NE(t.log().find("starting the restored program"), std::string::npos) << t.log();
}
