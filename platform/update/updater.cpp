#include "platform/update/updater.h"

#include <nlohmann/json.hpp>

#include "platform/update/minisign.h"
#include "platform/update/semver.h"

namespace quillmat::platform {

using nlohmann::json;

namespace {

// An update package is a few tens of MiB; a cap keeps a hostile server from filling memory.
constexpr std::size_t MAX_PACKAGE_BYTES = 512u << 20;
constexpr std::size_t MAX_DESCRIPTION_BYTES = 1u << 20;

std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

UpdaterOptions default_updater_options(const config::UpdaterSettings& settings, std::string current_version) {
    UpdaterOptions o;
    o.settings = settings;
    o.current_version = std::move(current_version);
    o.check_http.total_timeout = std::chrono::seconds(30);
    o.check_http.max_bytes = MAX_DESCRIPTION_BYTES;
    o.download_http.max_bytes = MAX_PACKAGE_BYTES;
    return o;
}

Result<std::optional<UpdateOffer>> read_update_description(std::string_view json_text,
                                                           std::string_view current_version,
                                                           std::string_view target) {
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
    Error last;
    for (const auto& endpoint : options.settings.endpoints) {
        auto body = https_get(endpoint, options.check_http);
        if (!body) {
            last = std::move(body).error();
            continue;
        }
        auto offer = read_update_description(*body, options.current_version, options.target);
        if (offer) return offer;
        last = std::move(offer).error();
    }
    return last.context("update check failed");
}

Result<std::string> download_update(const UpdaterOptions& options, const UpdateOffer& offer,
                                    const TransferEvents& events) {
    auto package = https_get(offer.url, options.download_http, events);
    if (!package) return std::move(package).error().context("update download failed");
    auto comment = verify_minisign(*package, offer.signature, options.settings.pubkey);
    if (!comment) return std::move(comment).error().context("the update is not installed");
    return std::move(*package);
}

}  // namespace quillmat::platform
