// The updater: asks the update endpoint whether a newer version exists, downloads its package
// with progress callbacks and verifies the package's minisign signature against the built-in
// public key before anything is unpacked; install_package (package_install.h) puts it in place.
// Blocking calls for a worker thread; they share no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.h"
#include "core/base/error.h"
#include "platform/update/https_get.h"

namespace quillmat::platform {

// The key of this build's entry in an update description's `platforms` ("linux-x86_64"): the
// platform its release package is named and signed for, from the processor it was built for.
extern const std::string_view UPDATE_TARGET;

struct UpdaterOptions {
    config::UpdaterSettings settings;
    std::string current_version;
    std::string target{UPDATE_TARGET};
    HttpsOptions check_http;     // fetching the description
    HttpsOptions download_http;  // fetching the package
};

// Sensible transfer limits for the shipped program.
UpdaterOptions default_updater_options(const config::UpdaterSettings& settings, std::string current_version);

struct UpdateOffer {
    std::string version;
    std::string notes;     // empty when the description has none
    std::string pub_date;  // as given, empty when absent
    std::string url;
    std::string signature;  // base64 of a minisign signature file
};

// Nothing when the offered version is not newer than `current_version`.
Result<std::optional<UpdateOffer>> read_update_description(std::string_view json_text,
                                                           std::string_view current_version,
                                                           std::string_view target);

// Tries each endpoint in turn; the last failure when none answers with a valid description.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterOptions& options);

// A package whose signature verified, and the version its signature names.
struct VerifiedUpdate {
    std::string package;
    std::string version;
};

// The package, only once its signature verified against the settings' key and its signed release
// (the trusted comment "birch_run <version> <target>") is the offered version, for this target,
// and newer than `current_version`: a signed old release offered under a new number is refused.
Result<VerifiedUpdate> download_update(const UpdaterOptions& options, const UpdateOffer& offer,
                                       const TransferEvents& events = {});

}  // namespace quillmat::platform
