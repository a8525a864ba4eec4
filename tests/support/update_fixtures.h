// Fixtures for updater tests: throw-away minisign key pairs, signed .tar.gz packages of a small
// installed tree, and an HTTPS server on 127.0.0.1 with a certificate made for the test, which
// the updater is told to trust. Link cpp-httplib through its pkg-config entry, which turns on TLS.
#pragma once

#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/update/updater.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// Runs a shell command; its standard output, or "<failed>" with the exit status.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "<failed>";
    char buf[4096];
    // An empty read ends the loop, so the whole output is collected before pclose waits for the
    // command to finish.
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is the wait status as pclose gives it, not the bare exit code: a command that exits
    // with 1 yields "<failed 256>" followed by whatever it printed.
    const int status = pclose(p);
    if (status != 0) return "<failed " + std::to_string(status) + ">" + out;
    return out;
}

inline std::string shell_quote(const std::filesystem::path& p) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again: a'b becomes 'a'\''b'.
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string base64_of_file(const std::filesystem::path& p) {
    // -w0 turns off line wrapping, so the result is one line with no newline and can go into a
    // JSON string as it is.
    return run_command("base64 -w0 " + shell_quote(p));
}

struct KeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_b64;  // the form the application context holds
};

inline KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    std::filesystem::create_directories(dir);
    // -W makes a key without a password, so neither this call nor a later signing stops at a
    // prompt; -f overwrites a pair of the same name.
    run_command("minisign -G -W -f -p " + shell_quote(k.public_file) + " -s " + shell_quote(k.secret_file) +
                " >/dev/null 2>&1");
    k.public_b64 = base64_of_file(k.public_file);
    return k;
}

// The base64 of the signature file, as an update description carries it.
inline std::string sign_file(const KeyPair& key, const std::filesystem::path& file, bool legacy = false,
                             const std::string& trusted_comment = "birch_run 1.0.0 " +
                                                                  std::string(quillmat::platform::UPDATE_TARGET)) {
    // The signature lands beside the file with the suffix added to the full name: a.tar.gz gives
    // a.tar.gz.minisig.
    const auto sig = file.string() + ".minisig";
    // -l asks for minisign's legacy signature format. The text after -t is covered by the
    // signature too, so changing it afterwards breaks verification.
    run_command(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quote(key.secret_file) +
                " -m " + shell_quote(file) + " -x " + shell_quote(sig) + " -t " + shell_quote(trusted_comment) +
                " >/dev/null 2>&1");
    return base64_of_file(sig);
}

// An installed tree whose program only says its version, so a test can see which one runs.
inline void write_program(const std::filesystem::path& prefix, const std::string& version) {
    const auto program = prefix / "bin" / "birch_run";
    write_file(program, "#!/bin/sh\necho " + version + "\n");
    // write_file creates a plain file without execute permission. This replaces the mode with
    // 0750, which lets the owner start the script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec);
}

inline std::string run_program(const std::filesystem::path& prefix) {
    // The newline from echo is kept, so version 1.2.0 comes back as "1.2.0\n".
    return run_command(shell_quote(prefix / "bin" / "birch_run"));
}

// `tar` of everything below `tree`, paths relative to it.
inline std::string pack_tree(const std::filesystem::path& tree, const std::filesystem::path& out) {
    // -C enters the tree first, so entries are stored as ./bin/birch_run and unpack below whatever
    // folder is chosen.
    run_command("tar -C " + shell_quote(tree) + " -czf " + shell_quote(out) + " .");
    return read_file(out);
}

// PEM files of one self-signed certificate and its private key, which HttpsServer loads when it is
// constructed.
struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

inline TlsFiles make_loopback_certificate(const std::filesystem::path& dir) {
    TlsFiles t{dir / "cert.pem", dir / "key.pem"};
    std::filesystem::create_directories(dir);
    // Clients that connect by IP address match it against subjectAltName, so the address has to
    // stand there as well as in the CN. -nodes leaves the key unencrypted, so loading it needs no
    // password.
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + shell_quote(t.key) + " -out " +
                shell_quote(t.cert) + " >/dev/null 2>&1");
    return t;
}

// Answers GETs from a table of paths (body, status and optional Location); unknown paths get 404.
// A path marked stalled holds its request until the server ends.
class HttpsServer {
public:
    // The factories below fill this by position, so the order of the fields matters: a new one in
    // the middle would shift their values.
    struct Answer {
        std::string body;
        int status = 200;
        std::string location;
        bool stall = false;
        // When set, the body goes out `trickle_chunk` bytes at a time, one chunk per `trickle_every`.
        std::size_t trickle_chunk = 0;
        std::chrono::milliseconds trickle_every{0};

        static Answer ok(std::string body) { return {std::move(body), 200, {}, false}; }
        static Answer status_only(int status) { return {{}, status, {}, false}; }
        static Answer redirect(std::string location) { return {{}, 302, std::move(location), false}; }
        static Answer stalled() { return {{}, 200, {}, true}; }
        static Answer trickle(std::string body, std::size_t chunk, std::chrono::milliseconds every) {
            return {std::move(body), 200, {}, false, chunk, every};
        }
    };

    explicit HttpsServer(const TlsFiles& tls) : server_(tls.cert.c_str(), tls.key.c_str()) {
        // One pattern takes every GET, and the path is looked up per request, so answers can be
        // added or replaced while the server runs.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Answer answer;
            {
                std::unique_lock lock(mutex_);
                auto it = answers_.find(req.path);
                if (it == answers_.end()) {
                    res.status = 404;
                    return;
                }
                // Copied under the lock, so the reply can be sent without holding the mutex and a
                // later answer() cannot change it midway.
                answer = it->second;
                if (answer.stall) {
                    // Waiting gives up the mutex, so other requests are still served. The wait
                    // ends when the destructor sets released_, or after 60 seconds at the latest.
                    released_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
                    return;
                }
            }
            res.status = answer.status;
            if (!answer.location.empty()) res.set_header("Location", answer.location);
            if (answer.trickle_chunk == 0) {
                res.set_content(answer.body, "application/octet-stream");
                return;
            }
            // The provider runs after this handler has returned, so it shares ownership of the
            // body instead of pointing into the local answer.
            auto body = std::make_shared<std::string>(std::move(answer.body));
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body, chunk = answer.trickle_chunk, every = answer.trickle_every](
                    std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    {
                        std::unique_lock lock(mutex_);
                        // The wait is both the pause between chunks and the check for shutdown: a
                        // timeout goes on to send, while a release returns false and aborts the
                        // response.
                        if (released_cv_.wait_for(lock, every, [this] { return released_; })) return false;
                    }
                    // Called again with a growing offset until the body is out: 10 bytes in chunks
                    // of 4 go as 4, 4 and 2, each after its own pause.
                    return sink.write(body->data() + offset, std::min(chunk, length));
                });
        });
        // Binding comes before the thread starts, so port_ is settled before url() can be called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the accept loop, so that neither a first request nor stop() comes too early;
        // after 10 seconds it carries on regardless.
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~HttpsServer() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so a handler between checking the flag and going to sleep
            // cannot miss the wake-up. Held handlers must be let go before the server can finish.
            released_ = true;
        }
        released_cv_.notify_all();
        server_.stop();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    void answer(const std::string& path, Answer a) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(a);
    }

private:
    httplib::SSLServer server_;
    int port_ = -1;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::map<std::string, Answer> answers_;
    // Declared last so it is destroyed first: its join waits for the listening thread while the
    // server, mutex and answers still exist.
    std::jthread thread_;
};

inline std::string update_description(const std::string& version, const std::string& url,
                                      const std::string& signature, const std::string& notes = "Fixes") {
    nlohmann::json d{{"version", version}, {"notes", notes}, {"pub_date", "2026-12-01T10:00:00Z"}};
    // The package is listed under the target the updater was built for; the signature is the
    // base64 text that sign_file returns.
    d["platforms"][std::string(quillmat::platform::UPDATE_TARGET)] = {{"url", url}, {"signature", signature}};
    return d.dump();
}

}  // namespace testsupport
