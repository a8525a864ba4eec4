// The application as shipped, except that its updater asks a test's update host and trusts the
// test's key and certificate, all named by the environment. Only the update test runs this.
#include <cstdlib>

#include "shell/main.h"

int main(int argc, char** argv) {
    return quillmat::shell::app_main(argc, argv, [](quillmat::shell::UpdaterSetup& setup) {
        const auto env = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        };
        setup.options.settings.endpoints = {env("BIRCH_E2E_UPDATE_ENDPOINT")};
        setup.options.settings.pubkey = env("BIRCH_E2E_UPDATE_PUBKEY");
        setup.options.check_http.ca_file = env("BIRCH_E2E_UPDATE_CA");
        setup.options.download_http.ca_file = env("BIRCH_E2E_UPDATE_CA");
    });
}
