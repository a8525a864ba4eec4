/*
 * Finds a newer version and fetches its package, accepting it only when the signature and the
 * signed release both agree with the offer. check_for_update fetches descriptions and hands them
 * to read_update_description, which yields an offer, nothing or an error. The caller then passes
 * the offer to download_update with the same options. Up to that point the offer's fields are only
 * what the description says; download_update compares them with the signature's trusted comment.
 */
#include "platform/update/updater.h"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/update/minisign.h"
#include "platform/update/semver.h"

namespace quillmat::platform {

using nlohmann::json;

constexpr std::string_view UPDATE_TARGET = BIRCH_UPDATE_PLATFORM;

namespace {

// An update package is a few tens of MiB; a cap keeps a hostile server from filling memory.
constexpr std::size_t MAX_PACKAGE_BYTES = 512u << 20;
constexpr std::size_t MAX_DESCRIPTION_BYTES = 1u << 20;
// A download that crawls fails, so the page can offer Retry instead of waiting for hours: under
// 1 KiB/s for a minute, or longer overall than ten minutes plus its length at 4 KiB/s.
constexpr std::size_t DOWNLOAD_FLOOR_BYTES_PER_SECOND = 1024;
constexpr std::chrono::seconds DOWNLOAD_FLOOR_WINDOW{60};
// For a package of 40 MiB this allows 600 s plus 41943040 / 4096 = 10240 s, about three hours in
// all.
constexpr HttpsOptions::LengthAllowance DOWNLOAD_ALLOWANCE{std::chrono::minutes(10), 4096};
constexpr std::string_view SIGNED_PRODUCT = "birch_run";

// The release a signature vouches for: its trusted comment "birch_run <version> <target>".
struct SignedRelease {
    std::string version;
    std::string target;
};

std::optional<SignedRelease> read_signed_release(std::string_view comment) {
    std::vector<std::string_view> words;
    while (!comment.empty()) {
        const auto end = comment.find(' ');
        if (end != 0) words.push_back(comment.substr(0, end));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    if (words.size() != 3 || words[0] != SIGNED_PRODUCT) return std::nullopt;
    return SignedRelease{std::string(words[1]), std::string(words[2])};
}

// An absent member and one of another type both come back empty, so the caller needs a single
// check for the fields it requires.
std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The target keeps its default, UPDATE_TARGET. The description gets a fixed time limit, while the
// package gets limits that depend on speed and length, as its size varies far more.
UpdaterOptions default_updater_options(const config::UpdaterSettings& settings, std::string current_version) {
    UpdaterOptions o;
    o.settings = settings;
    o.current_version = std::move(current_version);
    o.check_http.total_timeout = std::chrono::seconds(30);
    o.check_http.max_bytes = MAX_DESCRIPTION_BYTES;
    o.download_http.max_bytes = MAX_PACKAGE_BYTES;
    o.download_http.min_bytes_per_second = DOWNLOAD_FLOOR_BYTES_PER_SECOND;
    o.download_http.slow_window = DOWNLOAD_FLOOR_WINDOW;
    o.download_http.length_allowance = DOWNLOAD_ALLOWANCE;
    return o;
}

Result<std::optional<UpdateOffer>> read_update_description(std::string_view json_text,
                                                           std::string_view current_version,
                                                           std::string_view target) {
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // turns into an Error.
    const json doc = json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("the update description is not valid JSON");
    const auto version_it = doc.find("version");
    if (version_it == doc.end() || !version_it->is_string()) {
        return Error("the update description names no version");
    }
    const std::string offered_text = version_it->get<std::string>();
    const auto offered = parse_semver(offered_text);
    if (!offered) return Error("the offered version `" + offered_text + "` is not a semantic version");
    const auto current = parse_semver(current_version);
    if (!current) return Error("this build's version `" + std::string(current_version) + "` is not a semantic version");
    // Decided before the platforms are looked at, so a description of the current version is no
    // error even when it lacks this target. A pre-release is older than its release: 1.2.0-rc.1
    // offered to 1.2.0 gives nothing.
    if (!(*offered > *current)) return std::optional<UpdateOffer>();

    const auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) {
        return Error("the update description lists no platforms");
    }
    const auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object()) {
        return Error("the update description has no entry for " + std::string(target));
    }
    UpdateOffer offer;
    offer.version = offered_text;
    offer.notes = text_member(doc, "notes");
    offer.pub_date = text_member(doc, "pub_date");
    offer.url = text_member(*entry, "url");
    offer.signature = text_member(*entry, "signature");
    if (offer.url.empty()) return Error("the update for " + std::string(target) + " has no url");
    if (!offer.url.starts_with("https://")) {
        return Error("the update for " + std::string(target) + " is not offered over https: " + offer.url);
    }
    if (offer.signature.empty()) return Error("the update for " + std::string(target) + " has no signature");
    return std::optional(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterOptions& options) {
    if (options.settings.endpoints.empty()) return Error("no update endpoint is configured");
    // Holds a real failure whenever the loop runs out: the list is not empty, and each pass either
    // returns or sets it.
    Error last;
    for (const auto& endpoint : options.settings.endpoints) {
        auto body = https_get(endpoint, options.check_http);
        if (!body) {
            last = std::move(body).error();
            continue;
        }
        auto offer = read_update_description(*body, options.current_version, options.target);
        // An empty offer is a valid answer too: the first endpoint with a readable description
        // settles the check, and later ones are not asked.
        if (offer) return offer;
        last = std::move(offer).error();
    }
    return last.context("update check failed");
}

Result<VerifiedUpdate> download_update(const UpdaterOptions& options, const UpdateOffer& offer,
                                       const TransferEvents& events) {
    auto package = https_get(offer.url, options.download_http, events);
    if (!package) return std::move(package).error().context("update download failed");
    // The signature is checked over the complete package in memory, and those same bytes are moved
    // into the result at the end. Nothing from the package is used before this succeeds.
    auto comment = verify_minisign(*package, offer.signature, options.settings.pubkey);
    if (!comment) return std::move(comment).error().context("the update is not installed");

    const auto refuse = [](std::string why) { return Error("the update is not installed", std::move(why)); };
    const auto release = read_signed_release(*comment);
    if (!release) return refuse("its signature names no release (trusted comment `" + *comment + "`)");
    if (release->target != options.target) {
        return refuse("it is signed for " + release->target + ", not for " + options.target);
    }
    // Compared as text, not by order: 1.2.0+a and 1.2.0+b rank as equal versions but do not match
    // here.
    if (release->version != offer.version) {
        return refuse("it is signed as version " + release->version + " but was offered as " + offer.version);
    }
    // Checked again although read_update_description has compared versions, because this function
    // takes any UpdateOffer and must not depend on how it was made.
    const auto signed_version = parse_semver(release->version);
    const auto current = parse_semver(options.current_version);
    if (!signed_version || !current || !(*signed_version > *current)) {
        return refuse("its signed version " + release->version + " is not newer than this version " +
                      options.current_version);
    }
    return VerifiedUpdate{std::move(*package), release->version};
}

}  // namespace quillmat::platform
