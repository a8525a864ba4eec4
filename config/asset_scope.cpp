/*
 * Keeps a mutex-guarded list of root folders and tests paths against it. Roots are resolved when
 * added and files when checked, so both are compared in the same form, and the disk is consulted
 * before the lock is taken.
 */
#include "config/asset_scope.h"

#include <algorithm>

namespace quillmat::config {
namespace fs = std::filesystem;

namespace {

// Links are followed in the part of the path that exists and the rest is normalized as text, so a
// folder can be allowed before it is created.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// Compares whole components: root /data/app admits /data/app/x and /data/app itself, but not
// /data/apple.
bool is_below(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

void AssetScope::allow_directory(const fs::path& dir) {
    if (!dir.is_absolute()) return;
    fs::path root = resolved(dir);
    std::lock_guard lock(mutex_);
    if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
}

bool AssetScope::allows(const fs::path& file) const {
    if (!file.is_absolute()) return false;
    // Resolving first means "..", "." and links that leave a folder are judged by where they lead.
    return contains(resolved(file));
}

bool AssetScope::contains(const fs::path& resolved) const {
    if (!resolved.is_absolute()) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const fs::path& root) { return is_below(resolved, root); });
}

std::vector<fs::path> AssetScope::roots() const {
    std::lock_guard lock(mutex_);
    return roots_;
}

}  // namespace quillmat::config
