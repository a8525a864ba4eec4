/*
 * Turns a parsed TOML document into the legacy structs and writes back a configuration reduced to
 * `general`. Decoding runs top down: parse_legacy_config hands each task to decode_task, which
 * goes through decode_rule to decode_match and decode_action. Every step returns a Result, and
 * TRY_ASSIGN passes the first failure straight up, so a caller gets a complete config or one
 * error. Keys that no branch names are skipped without a message. The rewrite doesn't look at the
 * decoded tasks, so they have to be read before it runs.
 */
#include "core/tasks/legacy_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/tasks/toml_write.h"

namespace quillmat::tasks {

namespace {

// Describes a found value the way the decoder's messages name it: `integer `5``, `string "x"`.
std::string unexpected(const toml::node& node) {
    if (auto v = node.as_string()) return fmt::format("string \"{}\"", v->get());
    if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
    if (auto v = node.as_floating_point()) return fmt::format("floating point `{}`", v->get());
    if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get() ? "true" : "false");
    if (node.is_array()) return "sequence";
    if (node.is_table()) return "map";
    // What is left here are TOML's date, time and date-time values, which share one word.
    return "datetime";
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

Error missing(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

// T sets the upper bound and `expected` is only the word for the message, so the two have to be
// kept in step by the caller. With T = std::uint8_t, 255 passes and 300 gives "invalid value:
// integer `300`, expected u8". A value of another type gets the "invalid type" message instead.
template <typename T>
Result<T> unsigned_int(const toml::node& node, std::string_view expected) {
    const auto* v = node.as_integer();
    if (!v) return invalid_type(node, expected);
    const auto value = v->get();
    // The sign is tested first because the cast would turn -1 into 18446744073709551615. For a
    // 64-bit T that is the only test that can fail, since TOML integers are signed 64-bit.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
        return Error(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
    }
    return static_cast<T>(value);
}

// There is no conversion from other types: `1` and `"true"` are both errors.
Result<bool> boolean(const toml::node& node) {
    if (const auto* v = node.as_boolean()) return v->get();
    return invalid_type(node, "a boolean");
}

Result<std::string> string(const toml::node& node) {
    if (const auto* v = node.as_string()) return v->get();
    return invalid_type(node, "a string");
}

// A struct given as an array is read by position by the decoder; any length is wrong for us,
// since the fields are optional only by name.
Result<const toml::table*> as_struct(const toml::node& node, std::string_view name, int fields) {
    if (const auto* t = node.as_table()) return t;
    if (const auto* a = node.as_array()) {
        return Error(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), name, fields));
    }
    return invalid_type(node, fmt::format("struct {}", name));
}

// Evaluates `expr` once and, on failure, returns its error from the enclosing function, whose
// return type must therefore be constructible from an Error. The target is assigned only on
// success and may be an optional, which then becomes set. The do/while makes it a single
// statement. A comma in `expr` has to sit inside parentheses, or the preprocessor takes it for
// another macro argument.
#define TRY_ASSIGN(target, expr)                          \
    do {                                                  \
        auto try_result_ = (expr);                        \
        if (!try_result_) return std::move(try_result_).error(); \
        target = std::move(*try_result_);                 \
    } while (false)

Result<LegacyMatch> decode_match(const toml::node& node) {
    const toml::table* t = nullptr;
    TRY_ASSIGN(t, as_struct(node, "LegacyMatch", 5));
    LegacyMatch m;
    for (const auto& [key, value] : *t) {
        if (key == "ext") {
            const auto* arr = value.as_array();
            if (!arr) return invalid_type(value, "a sequence");
            // `ext = []` leaves the optional set to an empty list, which differs from an absent
            // key: generate skips the filter when the key is absent but writes one that rejects
            // every file for the empty list.
            std::vector<std::string> exts;
            for (const auto& item : *arr) {
                std::string s;
                TRY_ASSIGN(s, string(item));
                exts.push_back(std::move(s));
            }
            m.ext = std::move(exts);
        } else if (key == "min_width") {
            TRY_ASSIGN(m.min_width, unsigned_int<std::uint32_t>(value, "u32"));
        } else if (key == "min_height") {
            TRY_ASSIGN(m.min_height, unsigned_int<std::uint32_t>(value, "u32"));
        } else if (key == "min_megapixels") {
            // A whole number such as `min_megapixels = 2` is a TOML integer, not a float, so both
            // kinds are accepted. inf and nan pass through here and get their Lua form in
            // float_text.
            if (const auto* f = value.as_floating_point()) {
                m.min_megapixels = static_cast<float>(f->get());
            } else if (const auto* i = value.as_integer()) {
                m.min_megapixels = static_cast<float>(i->get());
            } else {
                return invalid_type(value, "f32");
            }
        } else if (key == "has_exif") {
            TRY_ASSIGN(m.has_exif, boolean(value));
        }
    }
    return m;
}

Result<LegacyAction> decode_action(const toml::node& node) {
    const toml::table* t = nullptr;
    TRY_ASSIGN(t, as_struct(node, "LegacyAction", 0));
    // The tag is looked up before any other key because it decides which fields are read and which
    // of them are required.
    const auto* type_node = t->get("type");
    if (!type_node) return missing("type");
    std::string type;
    TRY_ASSIGN(type, string(*type_node));
    if (type == "convert") {
        LegacyConvert c;
        // The struct's defaults can't show whether a key was present, since `quality = 0` decodes
        // to the same value as no key at all. The flags record presence instead.
        bool have_format = false;
        bool have_quality = false;
        for (const auto& [key, value] : *t) {
            if (key == "format") {
                std::string f;
                TRY_ASSIGN(f, string(value));
                // The comparison is exact, so "WebP" is rejected too. Later code can rely on
                // `format` being one of these two spellings.
                if (f != "webp" && f != "avif") {
                    return Error(fmt::format("unknown variant `{}`, expected `webp` or `avif`", f));
                }
                c.format = std::move(f);
                have_format = true;
            } else if (key == "quality") {
                TRY_ASSIGN(c.quality, unsigned_int<std::uint8_t>(value, "u8"));
                have_quality = true;
            } else if (key == "max_kb") {
                TRY_ASSIGN(c.max_kb, unsigned_int<std::uint64_t>(value, "u64"));
            }
        }
        // Required fields are checked after the loop, so a bad value is reported ahead of a
        // missing one: `quality = 300` without `format` gives the error about 300.
        if (!have_format) return missing("format");
        if (!have_quality) return missing("quality");
        return LegacyAction(std::move(c));
    }
    if (type == "organize") {
        LegacyOrganize o;
        if (const auto* into = t->get("into")) {
            std::string s;
            TRY_ASSIGN(s, string(*into));
            o.into = std::move(s);
        }
        return LegacyAction(std::move(o));
    }
    return Error(fmt::format("unknown variant `{}`, expected `convert` or `organize`", type));
}

// Each item of a TOML array decoded in turn; the first item that fails fails the whole.
template <typename T>
Result<std::vector<T>> sequence(const toml::node& value, Result<T> (*decode)(const toml::node&)) {
    const auto* arr = value.as_array();
    if (!arr) return invalid_type(value, "a sequence");
    std::vector<T> out;
    for (const auto& item : *arr) {
        // T has to be default constructible. For LegacyAction that starts as an empty
        // LegacyConvert, which the decoded value then replaces.
        T decoded;
        TRY_ASSIGN(decoded, decode(item));
        out.push_back(std::move(decoded));
    }
    return out;
}

Result<LegacyRule> decode_rule(const toml::node& node) {
    const toml::table* t = nullptr;
    TRY_ASSIGN(t, as_struct(node, "LegacyRule", 2));
    LegacyRule r;
    for (const auto& [key, value] : *t) {
        if (key == "match") {
            TRY_ASSIGN(r.match, decode_match(value));
        } else if (key == "actions") {
            // T is deduced from the function pointer: decode_action returns Result<LegacyAction>,
            // so the result is a vector of LegacyAction in file order.
            TRY_ASSIGN(r.actions, sequence(value, decode_action));
        }
    }
    return r;
}

Result<LegacyTask> decode_task(const toml::node& node) {
    const toml::table* t = nullptr;
    TRY_ASSIGN(t, as_struct(node, "LegacyTask", 5));
    LegacyTask task;
    // Only `name` and `watch` are required. An absent `enabled` stays true, and an absent `notify`
    // stays an empty optional, so "not set" remains distinct from false.
    bool have_name = false;
    bool have_watch = false;
    for (const auto& [key, value] : *t) {
        if (key == "name") {
            TRY_ASSIGN(task.name, string(value));
            have_name = true;
        } else if (key == "watch") {
            TRY_ASSIGN(task.watch, string(value));
            have_watch = true;
        } else if (key == "enabled") {
            TRY_ASSIGN(task.enabled, boolean(value));
        } else if (key == "notify") {
            TRY_ASSIGN(task.notify, boolean(value));
        } else if (key == "rules") {
            TRY_ASSIGN(task.rules, sequence(value, decode_rule));
        }
    }
    if (!have_name) return missing("name");
    if (!have_watch) return missing("watch");
    return task;
}


}  // namespace

// Takes the table itself, so a caller that already holds one needs no surrounding document. Each
// absent key keeps the default of General: 2 workers, notifications on.
Result<General> deserialize_general(const toml::table& t) {
    General g;
    for (const auto& [key, value] : t) {
        if (key == "workers") {
            TRY_ASSIGN(g.workers, unsigned_int<std::uint32_t>(value, "u32"));
        } else if (key == "notify_default") {
            TRY_ASSIGN(g.notify_default, boolean(value));
        }
    }
    return g;
}

Result<LegacyConfig> parse_legacy_config(const toml::table& doc) {
    LegacyConfig cfg;
    // A document without `general` is valid and yields the defaults, but a `general` that is not a
    // table is an error.
    if (const auto* general = doc.get("general")) {
        const toml::table* t = nullptr;
        TRY_ASSIGN(t, as_struct(*general, "General", 2));
        TRY_ASSIGN(cfg.general, deserialize_general(*t));
    }
    // No `tasks` key means an empty list and success. One bad task fails the whole document, so
    // tasks decoded before it are not returned either.
    if (const auto* tasks = doc.get("tasks")) {
        const auto* arr = tasks->as_array();
        if (!arr) return invalid_type(*tasks, "a sequence");
        for (const auto& item : *arr) {
            LegacyTask task;
            TRY_ASSIGN(task, decode_task(item));
            cfg.tasks.push_back(std::move(task));
        }
    }
    return cfg;
}

Status rewrite_legacy_config(const std::filesystem::path& path, std::uint32_t workers, bool notify_default) {
    std::string text = "[general]\n";
    text += toml_write::line("workers", std::to_string(workers));
    text += toml_write::line("notify_default", toml_write::boolean(notify_default));

    // O_TRUNC empties an existing file as soon as the open succeeds, so the full text is built
    // beforehand and whatever else is needed from the old file must already have been read. The
    // mode applies only when the file is created, and the umask reduces it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error(fmt::format("Failed to write config: {}", path.string()), os_error(errno));
    // A view into `text`, which must stay alive and unchanged until the loop ends.
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first because close may overwrite it. A write that returns 0 sets no
            // errno, so 0 stands for that case and selects the fixed message.
            const int err = n == 0 ? 0 : errno;
            ::close(fd);
            return Error(err == 0 ? std::string("failed to write whole buffer") : os_error(err));
        }
        // write may accept only part of the data: if 25 of 40 bytes go out, the next round sends
        // the remaining 15.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so success is claimed only after it.
    if (::close(fd) != 0) return Error(os_error(errno));
    return {};
}

Status rewrite_error(Status result, const std::filesystem::path& config_path) {
    // Success passes through untouched. Otherwise the original error becomes the cause beneath a
    // message that names the file.
    if (result) return result;
    return Error(fmt::format("重写配置失败: {}", config_path.string()), std::move(result).error());
}

}  // namespace quillmat::tasks
