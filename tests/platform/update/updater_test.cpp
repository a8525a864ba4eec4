/*
 * Runs the updater against an HTTPS server on the loopback address, with packages built and signed
 * on the spot. UpdateWorld holds the installed program, the keys, the server and its offer. A
 * check yields an UpdateOffer, the download turns that into a verified package, and one test goes
 * on to install and relaunch it. The refusal tests look for a piece of the error chain, so a case
 * cannot pass on some other failure, and several then run the installed program to see that it is
 * still 0.9.7.
 */
#include "tests/support/update_fixtures.h"
#include "tests/support/fake_http.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/update/package_install.h"
#include "platform/update/restart.h"
#include "platform/update/updater.h"

using namespace testsupport;
using namespace quillmat::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* DESCRIPTION = "/updates/birch-run/latest.json";
constexpr const char* PACKAGE = "/packages/birch_run-1.0.0.tar.gz";

// An installed 0.9.7 in a prefix of its own, a release 1.0.0 signed by our test key, and the
// update host on 127.0.0.1 that offers it.
struct UpdateWorld {
    // Members are built in this order: the keys, certificate and prefix live under dir, and the
    // server needs tls. Teardown runs in reverse, so the folder outlives everything that uses it.
    TempDir dir;
    KeyPair key = make_key_pair(dir / "keys", "release");
    TlsFiles tls = make_loopback_certificate(dir / "tls");
    HttpsServer server{tls};
    fs::path prefix = dir / "prefix";
    std::string package;
    std::string signature;

    // The signature is made over the packed file, so pack_tree has to run before sign_file, and
    // both before offer, which publishes the signature.
    UpdateWorld() {
        write_program(prefix, "0.9.7");
        write_file(prefix / "share/applications/org.birchrun.app.desktop", "old entry\n");
        const auto tree = dir / "release";
        write_program(tree, "1.0.0");
        write_file(tree / "share/applications/org.birchrun.app.desktop",
                   "[Desktop Entry]\nType=Application\nName=Birch Run\nExec=birch_run\nIcon=org.birchrun.app\n");
        write_file(tree / "share/icons/hicolor/16x16/apps/org.birchrun.app.png", "icon");
        package = pack_tree(tree, dir / "birch_run-1.0.0.tar.gz");
        signature = sign_file(key, dir / "birch_run-1.0.0.tar.gz");
        offer("1.0.0", signature);
        server.answer(PACKAGE, HttpsServer::Answer::ok(package));
    }

    void offer(const std::string& version, const std::string& sig) {
        server.answer(DESCRIPTION, HttpsServer::Answer::ok(update_description(version, server.url(PACKAGE), sig)));
    }

    UpdaterOptions options() const {
        // The running version is fixed at 0.9.7 here. The check and the download have separate
        // HTTP options, so both need the test certificate.
        auto o = default_updater_options({{server.url(DESCRIPTION)}, key.public_b64}, "0.9.7");
        o.check_http.ca_file = tls.cert;
        o.download_http.ca_file = tls.cert;
        // Only the endpoint that never answers waits this long.
        o.check_http.total_timeout = std::chrono::seconds(2);
        return o;
    }

    // Unwraps two layers: the outer one fails on an error, the inner one is empty when nothing
    // newer is offered. ASSERT_TRUE needs a void function, so a failure is recorded and an empty
    // offer returned.
    UpdateOffer checked() const {
        auto offer = check_for_update(options());
        EXPECT_TRUE(offer) << offer.error().chain();
        EXPECT_TRUE(offer && *offer);
        return offer && *offer ? **offer : UpdateOffer{};
    }
};

}  // namespace

TEST(Updater, NoUpdateUnlessTheOfferIsNewer) {
    UpdateWorld w;
    // The same version, an older one, a pre-release, which sorts before its release, and build
    // metadata, which does not count. The check must succeed with an empty result, as having no
    // update is not an error.
    for (const char* version : {"0.9.7", "0.9.6", "0.9.7-rc.1", "0.9.7+rebuild"}) {
        w.offer(version, w.signature);
        auto offer = check_for_update(w.options());
        ASSERT_TRUE(offer) << version << ": " << offer.error().chain();
        EXPECT_FALSE(*offer) << version;
    }
}

TEST(Updater, DownloadsVerifiesAndInstallsAnUpdateThatRelaunches) {
    UpdateWorld w;
    const auto offer = w.checked();
    EXPECT_EQ(offer.version, "1.0.0");
    EXPECT_EQ(offer.notes, "Fixes");
    EXPECT_EQ(offer.pub_date, "2026-12-01T10:00:00Z");

    std::optional<std::uint64_t> announced;
    int started = 0;
    std::size_t received = 0;
    TransferEvents events;
    events.started = [&](std::optional<std::uint64_t> length) {
        ++started;
        announced = length;
        // Nothing may have been received yet, so started has to come before the first chunk.
        EXPECT_EQ(received, 0u);
    };
    events.chunk = [&](std::size_t n) { received += n; };
    auto verified = download_update(w.options(), offer, events);
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->version, "1.0.0");
    EXPECT_EQ(started, 1);
    EXPECT_EQ(announced, w.package.size());
    EXPECT_EQ(received, w.package.size());

    // The name matches the prefix searched for below, so the install must also clear a staging
    // folder that an earlier run left, besides its own.
    write_file(w.prefix / ".birch_run-update-Ab12Cd/new/bin/birch_run", "left by an install cut short while unpacking");
    ASSERT_TRUE(install_package(verified->package, InstallTarget{w.prefix}));
    EXPECT_EQ(run_program(w.prefix), "1.0.0\n");
    EXPECT_TRUE(fs::exists(w.prefix / "share/icons/hicolor/16x16/apps/org.birchrun.app.png"));
    // The release ships Exec=birch_run; the installer has to rewrite it to the full path inside
    // this prefix. The trailing newline makes the match cover the end of the value.
    EXPECT_NE(read_file(w.prefix / "share/applications/org.birchrun.app.desktop")
                  .find("Exec=" + (w.prefix / "bin/birch_run").string() + "\n"),
              std::string::npos);
    for (const auto& e : fs::directory_iterator(w.prefix)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".birch_run-update")) << "staging left behind";
    }

    // The relaunch: a child stands in for the running program, holding a descriptor that is not
    // close-on-exec, and becomes the installed program, which reports its version and descriptors.
    const auto report = w.dir / "relaunched";
    write_program(w.prefix, "1.0.0");
    // $$ is the shell's own process id, so ls lists the descriptors of the relaunched program and
    // not its own. $1 is the report path passed as the second argument below.
    write_file(w.prefix / "bin/birch_run",
               "#!/bin/sh\necho 1.0.0 > \"$1\"\nls /proc/$$/fd >> \"$1\"\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
        // dup2 leaves close-on-exec off on the new descriptor, so 57 would survive a plain exec.
        // When open already returned 57 there is nothing to copy.
        if (leaked != 57) dup2(leaked, 57);
        (void)exec_replacing_self(w.prefix / "bin/birch_run", {"birch_run", report.string()});
        // Reached only if the exec fails; the parent then sees 99 in place of 0. _exit skips the
        // exit handlers and stream flushing that the child inherited from the test process.
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto text = read_file(report);
    EXPECT_TRUE(text.starts_with("1.0.0\n")) << text;
    // ls prints one name per line when writing to a file, so the newlines on both sides keep a
    // number such as 157 from matching.
    EXPECT_EQ(text.find("\n57\n"), std::string::npos) << "descriptor 57 reached the new program:\n" << text;
}

TEST(Updater, CheckFailsOnBadOffersAndServers) {
    UpdateWorld w;
    nlohmann::json no_platform = nlohmann::json::parse(update_description("1.0.0", w.server.url(PACKAGE), w.signature));
    no_platform["platforms"].erase(std::string(UPDATE_TARGET));
    no_platform["platforms"]["windows-x86_64"] = {{"url", w.server.url(PACKAGE)}, {"signature", w.signature}};

    struct Case {
        const char* name;
        HttpsServer::Answer answer;
        std::string expected;
    };
    const Case cases[] = {
        {"bad JSON", HttpsServer::Answer::ok("{\"version\": \"1.0.0\","), "not valid JSON"},
        {"no platform entry", HttpsServer::Answer::ok(no_platform.dump()), "no entry for " + std::string(UPDATE_TARGET)},
        {"malformed newer-looking version", HttpsServer::Answer::ok(update_description("1.0", w.server.url(PACKAGE), w.signature)),
         "not a semantic version"},
        {"tag name for a version", HttpsServer::Answer::ok(update_description("v1.0.0", w.server.url(PACKAGE), w.signature)),
         "not a semantic version"},
        {"missing signature", HttpsServer::Answer::ok(update_description("1.0.0", w.server.url(PACKAGE), "")), "no signature"},
        {"package over plain http", HttpsServer::Answer::ok(update_description("1.0.0", "http://127.0.0.1/p.tar.gz", w.signature)),
         "not offered over https"},
        {"redirect", HttpsServer::Answer::redirect("http://127.0.0.1:1/latest.json"), "refusing the redirect"},
        {"server error", HttpsServer::Answer::status_only(500), "HTTP 500"},
        {"endpoint that does not answer", HttpsServer::Answer::stalled(), "cannot fetch"},
    };
    for (const auto& c : cases) {
        w.server.answer(DESCRIPTION, c.answer);
        auto r = check_for_update(w.options());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().chain().find(c.expected), std::string::npos) << c.name << ": " << r.error().chain();
    }

    auto unreachable = w.options();
    unreachable.settings.endpoints = {"https://127.0.0.1:" + std::to_string(closed_local_port()) + DESCRIPTION};
    EXPECT_FALSE(check_for_update(unreachable));

    auto untrusted = w.options();
    untrusted.check_http.ca_file.clear();  // the system's anchors do not know the test certificate
    // The loop's last answer was the stalled one; a good offer is put back so that the certificate
    // is the only thing left to refuse.
    w.offer("1.0.0", w.signature);
    EXPECT_FALSE(check_for_update(untrusted));
    EXPECT_EQ(run_program(w.prefix), "0.9.7\n");
}

TEST(Updater, RefusesPackagesThatDoNotVerifyAndKeepsTheInstalledVersion) {
    UpdateWorld w;
    const auto other = make_key_pair(w.dir / "keys", "other");
    const auto by_other = sign_file(other, w.dir / "birch_run-1.0.0.tar.gz");
    std::string tampered = w.package;
    tampered[tampered.size() / 2] ^= 1;

    struct Case {
        const char* name;
        std::string signature;
        std::string served;
        const char* expected;
    };
    const Case cases[] = {
        {"signed by another key", by_other, w.package, "another key"},
        {"tampered package", w.signature, tampered, "does not verify"},
        {"truncated package", w.signature, w.package.substr(0, w.package.size() - 100), "does not verify"},
    };
    for (const auto& c : cases) {
        // The description is well formed in these cases and its version is newer, so checked()
        // succeeds and the refusal must come from download_update.
        w.offer("1.0.0", c.signature);
        w.server.answer(PACKAGE, HttpsServer::Answer::ok(c.served));
        auto r = download_update(w.options(), w.checked());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().chain().find(c.expected), std::string::npos) << c.name << ": " << r.error().chain();
        EXPECT_EQ(run_program(w.prefix), "0.9.7\n") << c.name;
    }
}

// The signature's trusted comment names the release; an offer must match it and be newer, so a
// signed old package cannot come back under a new number.
TEST(Updater, RefusesASignedReleaseOfferedAsAnotherVersion) {
    UpdateWorld w;
    struct Case {
        const char* name;
        std::string trusted_comment;
        const char* offered;
        const char* expected;
    };
    const std::string here(UPDATE_TARGET);
    // In the second and third cases the signed and offered versions agree, so matching alone would
    // let them pass; the comparison with the running 0.9.7 has to stop them.
    const Case cases[] = {
        {"old release replayed as a newer one", "birch_run 0.9.6 " + here, "9.9.9",
         "signed as version 0.9.6 but was offered as 9.9.9"},
        {"the running version again", "birch_run 0.9.7 " + here, "0.9.7", "is not newer than this version 0.9.7"},
        {"older release offered as itself", "birch_run 0.9.6 " + here, "0.9.6", "is not newer"},
        {"another platform's package", "birch_run 1.0.0 linux-s390x", "1.0.0", "signed for linux-s390x"},
        {"no release named", "release 1.0.0", "1.0.0", "names no release"},
    };
    for (const auto& c : cases) {
        // The package and key stay the same and only the trusted comment changes, so the refusal
        // rests on what the comment says.
        const auto signature = sign_file(w.key, w.dir / "birch_run-1.0.0.tar.gz", false, c.trusted_comment);
        // Built by hand: the check itself never offers a version that is not newer.
        const UpdateOffer offer{c.offered, "", "", w.server.url(PACKAGE), signature};
        auto r = download_update(w.options(), offer);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().chain().find(c.expected), std::string::npos) << c.name << ": " << r.error().chain();
    }
    EXPECT_EQ(run_program(w.prefix), "0.9.7\n");
}

// A server that trickles the package fails the download instead of holding it for hours; the
// limits are shortened here, and the trickle stays far below them whatever the machine's speed.
TEST(Updater, ADownloadThatCrawlsFails) {
    UpdateWorld w;
    const std::string body(1u << 20, 'p');
    struct Case {
        const char* name;
        std::size_t chunk;
        std::size_t floor;
        std::chrono::seconds floor_window;
        std::optional<HttpsOptions::LengthAllowance> allowance;
        const char* expected;
    };
    // The first case sends 16 bytes every 50 ms, about 320 bytes a second against a floor of 1024,
    // and has no length allowance. The second sends 4096, about 80 KB a second, far above its
    // floor of 1; but 1 MiB then takes 256 chunks, about 12.8 seconds, well past the one second in
    // its allowance.
    const Case cases[] = {
        {"below the speed floor", 16, 1024, std::chrono::seconds(1), std::nullopt, "too slow"},
        {"above the floor but longer than the length allows", 4096, 1, std::chrono::seconds(60),
         HttpsOptions::LengthAllowance{std::chrono::seconds(1), 1u << 30}, "longer than its length allows"},
    };
    for (const auto& c : cases) {
        w.server.answer(PACKAGE, HttpsServer::Answer::trickle(body, c.chunk, std::chrono::milliseconds(50)));
        auto options = w.options();
        options.download_http.min_bytes_per_second = c.floor;
        options.download_http.slow_window = c.floor_window;
        options.download_http.length_allowance = c.allowance;
        auto r = download_update(options, w.checked());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().chain().find(c.expected), std::string::npos) << c.name << ": " << r.error().chain();
    }
}
