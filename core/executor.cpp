/*
 * Runs one image through the operations its script returns, each working on the file the previous
 * one left as the buffer. run_ops() calls the script, adds a save if there is none, and applies
 * the operations in order to a Run, which holds the buffer, its saved state and the intermediates
 * written so far. convert() and scale() write a new image beside the buffer; save() puts the
 * buffer into the output folder. On failure the intermediates still listed are removed. On success
 * the original is moved to the archive folder, unless the buffer is still the source.
 */
#include "core/executor.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/fileops.h"
#include "core/logging.h"
#include "core/reserved.h"
#include "imaging/probe.h"
#include "imaging/transcode.h"

namespace quillmat::executor {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// The text before the last '.', as unique names use it.
std::string stem_of(const std::string& name) {
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: "a.b.jpg" gives "a.b", but ".hidden"
    // stays whole.
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The extension without its dot, so "a.tar.gz" gives "gz". A name with no dot, or only a leading
// one, has none, and save() then fails.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::uint64_t> size_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Two names for one file: on a case-sensitive file system, Photos and photos are two folders.
bool same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    // Compares the files themselves, so two spellings of one file match. If the comparison fails,
    // as it can for a path that does not exist, the answer is no.
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// The state of one attempt. buffer starts as the source and moves to each newly written file,
// while source stays fixed so that it can be told apart and kept.
struct Run {
    const tasks::Task& task;
    fs::path source;
    fs::path buffer;
    // True while buffer is itself a saved output. convert() and scale() clear it along with
    // last_saved, since their new file has not been saved yet.
    bool saved = false;
    std::optional<fs::path> last_saved;
    std::optional<std::string> note;
    std::uint64_t result_size;
    std::set<fs::path> written;  // intermediates this run wrote and has not removed

    Status convert(const script::ConvertOp& op);
    Status scale(const script::ScaleOp& op);
    Status save(const script::SaveOp& op);

    // Writes a derived file. Our own earlier intermediate of that name may be replaced; any other
    // file there (the user's, an earlier output, the source) is kept and a free name taken.
    Result<fs::path> write_derived(const fs::path& wanted, const std::vector<std::uint8_t>& bytes) {
        const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Being in written is what permits overwriting. The source is checked as a file too,
        // because on a case-insensitive file system another spelling could reach it.
        if (written.count(wanted) && !same_file(wanted, source)) {
            if (auto st = fileops::write_atomic(wanted, data); !st) return std::move(st).error();
            return wanted;
        }
        if (!wanted.has_parent_path()) return Error("buffer has no parent");
        auto path = fileops::write_unique(wanted.parent_path(), wanted.filename().native(), data);
        if (!path) return std::move(path).error();
        // The path actually used is listed, which may differ from the wanted one when that name
        // was taken.
        written.insert(*path);
        return *path;
    }

    void drop_buffer_unless_kept(const fs::path& next) {
        // Three buffers must stay: one just overwritten in place, as its path now holds the new
        // image; the source, which is archived later; and a saved output.
        if (next != buffer && buffer != source && !saved) {
            std::error_code ec;
            fs::remove(buffer, ec);
            written.erase(buffer);
        }
    }

    void remove_unsaved_intermediates() {
        for (const auto& p : written) {
            if (saved && p == buffer) continue;
            // Compared as files, so an entry that spells the saved output differently does not get
            // it deleted.
            if (last_saved && same_file(p, *last_saved)) continue;
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
};

// The metadata is read first because decoding needs the orientation found there.
Result<transcode::Image> probe_and_decode(const fs::path& buffer) {
    auto meta = transcode::probe_image(buffer);
    if (!meta) return Error("Failed to read image metadata", std::move(meta).error());
    return transcode::decode_image(buffer, meta->orientation);
}

fs::path with_extension(const fs::path& p, std::string_view ext) {
    fs::path out = p;
    out.replace_extension(std::string(ext));
    return out;
}

Status Run::convert(const script::ConvertOp& op) {
    auto image = probe_and_decode(buffer);
    if (!image) return std::move(image).error();
    const auto format = op.format == script::OutputFormat::avif ? transcode::OutputFormat::Avif
                                                                : transcode::OutputFormat::Webp;
    auto encoded = transcode::encode_image(std::move(*image), format, op.quality, op.max_kb);
    if (!encoded) return std::move(encoded).error();
    // A size limit can make the encoder go below the requested quality. Asked for 80 and given 55,
    // the file still succeeds, with a note naming 55.
    if (encoded->quality < op.quality) {
        note = fmt::format("Target size not reached, quality reduced to {}", encoded->quality);
    }
    if (!buffer.has_filename()) return Error("buffer has no file name");
    auto wanted = with_extension(buffer, op.format == script::OutputFormat::avif ? "avif" : "webp");
    if (buffer == source && fileops::same_path_ignore_case(wanted, buffer)) {
        // a.webp converted to WebP: the source keeps its name, the new file takes a numbered one.
        if (!buffer.has_parent_path()) return Error("buffer has no parent");
        wanted = buffer;
    }
    auto written_to = write_derived(wanted, encoded->bytes);
    if (!written_to) return std::move(written_to).error();
    // Runs after the new file is written and before buffer changes: a failed write leaves the old
    // buffer listed for cleanup, and this call deletes whatever buffer still names.
    drop_buffer_unless_kept(*written_to);
    buffer = *written_to;
    saved = false;
    last_saved.reset();
    result_size = encoded->bytes.size();
    return {};
}

Status Run::scale(const script::ScaleOp& op) {
    if (!op.max_edge && !op.max_width && !op.max_height) {
        return Error("scale: 至少指定 max_edge/max_width/max_height 之一");
    }
    auto image = probe_and_decode(buffer);
    if (!image) return std::move(image).error();
    const auto w = image->width();
    const auto h = image->height();
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    float r = 1.0f;
    // Each limit acts only when exceeded, and the smallest ratio wins, so an image is never
    // enlarged. For 4000x3000 with max_width 2000 and max_height 1000, the ratios 0.5 and 0.333
    // give 1333x1000.
    if (op.max_edge && std::max(w, h) > *op.max_edge) {
        r = std::min(static_cast<float>(*op.max_edge) / std::max(fw, fh), 1.0f);
    }
    if (op.max_width && w > *op.max_width) r = std::min(r, static_cast<float>(*op.max_width) / fw);
    if (op.max_height && h > *op.max_height) r = std::min(r, static_cast<float>(*op.max_height) / fh);
    // Already within the limits: nothing is re-encoded, and the buffer keeps its file, format and
    // saved state.
    if (r == 1.0f) return {};
    const auto tw = static_cast<std::uint32_t>(std::max(std::round(r * fw), 1.0f));
    const auto th = static_cast<std::uint32_t>(std::max(std::round(r * fh), 1.0f));
    if (tw == w && th == h) return {};
    // Rounding each side alone can bend the proportions, so one scale is taken from the tighter
    // side. 1000x333 with max_edge 400 first gives 400x133; 133/333 is the smaller ratio, and the
    // final size is 399x133. Each side is kept at 1 pixel or more.
    const double s = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    const auto fw2 = static_cast<std::uint32_t>(std::max(std::round(w * s), 1.0));
    const auto fh2 = static_cast<std::uint32_t>(std::max(std::round(h * s), 1.0));
    auto resized = transcode::resize_lanczos3(*image, fw2, fh2);
    if (!resized) return std::move(resized).error();
    // The result is WebP at quality 90 whatever the buffer was, so an AVIF buffer becomes WebP
    // here.
    auto encoded = transcode::encode_image(std::move(*resized), transcode::OutputFormat::Webp, 90, std::nullopt);
    if (!encoded) return std::move(encoded).error();
    result_size = encoded->bytes.size();

    auto wanted = with_extension(buffer, "webp");
    // Avoids the names of both the buffer and the source. With source a.webp converted to a.avif,
    // the wanted name would be a.webp again, so the file becomes a-scaled.webp.
    if (fileops::same_path_ignore_case(wanted, buffer) || fileops::same_path_ignore_case(wanted, source)) {
        if (!buffer.has_filename()) return Error("target has no file name");
        wanted = buffer.parent_path() / fmt::format("{}-scaled.{}", stem_of(buffer.filename().native()), "webp");
    }
    auto written_to = write_derived(wanted, encoded->bytes);
    if (!written_to) return std::move(written_to).error();
    drop_buffer_unless_kept(*written_to);
    buffer = *written_to;
    saved = false;
    last_saved.reset();
    return {};
}

Status Run::save(const script::SaveOp& op) {
    fs::path folder = task.output;
    if (op.dir && !op.dir->empty()) {
        const auto& dir = *op.dir;
        std::size_t second = 1;  // byte offset of the second character
        while (second < dir.size() && (static_cast<unsigned char>(dir[second]) & 0xC0) == 0x80) ++second;
        if (dir[0] == '/' || dir[0] == '\\' || (second < dir.size() && dir[second] == ':')) {
            return Error(fmt::format("save.dir must be a relative path, got an absolute path \"{}\"", dir));
        }
        std::vector<std::string> parts;
        std::string part;
        for (char c : dir) {
            // Both slashes separate parts, whatever the platform. Only a whole part equal to ".."
            // is refused below, so "a..b" is a valid folder name.
            if (c == '/' || c == '\\') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        for (const auto& p : parts) {
            if (p == "..") return Error(fmt::format("save.dir must not contain \"..\": \"{}\"", dir));
        }
        for (const auto& p : parts) {
            // Checked for every part, so a reserved name is refused at any depth.
            if (p == ORIGINALS_DIR || p == FAILED_DIR) {
                return Error(fmt::format("save.dir must not enter the reserved directory \"{}\": \"{}\"", p, dir));
            }
        }
        folder = task.output / dir;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(fmt::format("Failed to create output directory: {}", folder.string()), ec.message());

    std::string stem;
    if (!op.name) {
        if (!buffer.has_filename()) return Error("buffer has no file name");
        stem = stem_of(buffer.filename().native());
    } else {
        const auto& name = *op.name;
        if (name.empty() || name == "." || name == "..") {
            return Error(fmt::format("invalid save.name (must not be empty, \".\" or \"..\"): \"{}\"", name));
        }
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            return Error(fmt::format(
                "invalid save.name (must not contain path separators or relative components): \"{}\"", name));
        }
        // An extension in save.name is dropped, because the buffer's real format decides it:
        // "cover.jpg" with a WebP buffer is saved as cover.webp.
        stem = stem_of(name);
        if (stem.empty()) return Error(fmt::format("save.name stem is empty: \"{}\"", name));
    }
    const auto ext = extension_of(buffer);
    if (!ext) return Error("current buffer has no extension to determine the output file name");
    const auto file_name = fmt::format("{}.{}", stem, *ext);

    fs::path target = folder / file_name;
    // If the buffer already lies at the target, copying would only make a numbered duplicate of
    // it.
    if (!same_file(target, buffer)) {
        std::string bytes;
        {
            std::ifstream in(buffer, std::ios::binary);
            if (!in) return Error(fmt::format("Failed to read current buffer: {}", buffer.string()), os_error(errno));
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) {
                return Error(fmt::format("Failed to read current buffer: {}", buffer.string()), os_error(errno));
            }
        }
        auto placed = fileops::write_unique(folder, file_name, bytes);
        if (!placed) return std::move(placed).error();
        target = *placed;
    } else {
        // Takes the buffer's own spelling, so the path comparisons below see one file and do not
        // remove it.
        target = buffer;
    }
    // If the size cannot be read, the previous result_size stays.
    if (auto size = size_of(target)) result_size = *size;
    // The copy is in place, so the intermediate can go. The source and an output of an earlier
    // save are kept, which lets a script save one buffer under several names.
    if (buffer != source && !saved && buffer != target) {
        std::error_code rm;
        fs::remove(buffer, rm);
        written.erase(buffer);
    }
    // A saved output is no longer an intermediate: later failures do not delete it, and later
    // operations do not overwrite it.
    written.erase(target);
    buffer = target;
    saved = true;
    last_saved = target;
    return {};
}

}  // namespace

OpsOutcome run_ops(const tasks::Task& task, const script::CompiledScript& script, const script::FileInfo& file,
                   const fs::path& source, std::uint64_t source_size) {
    Run run{task, source, source, false, std::nullopt, std::nullopt, source_size, {}};
    try {
        auto outcome = script::call_on_file(script, file);
        if (std::holds_alternative<script::Skip>(outcome)) return OpsSkipped{};
        if (auto* err = std::get_if<Error>(&outcome)) return std::move(*err);
        auto ops = std::get<std::vector<script::Op>>(std::move(outcome));
        const bool has_save =
            std::any_of(ops.begin(), ops.end(), [](const script::Op& op) { return std::holds_alternative<script::SaveOp>(op); });
        // A script that only converts or scales still delivers a file, under the buffer's name in
        // the task's output folder. A save anywhere in the list, even before other operations,
        // prevents this one.
        if (!has_save) ops.emplace_back(script::SaveOp{});

        for (const auto& op : ops) {
            Status st = std::visit(
                [&](const auto& o) -> Status {
                    using T = std::decay_t<decltype(o)>;
                    if constexpr (std::is_same_v<T, script::ConvertOp>) return run.convert(o);
                    if constexpr (std::is_same_v<T, script::ScaleOp>) return run.scale(o);
                    if constexpr (std::is_same_v<T, script::SaveOp>) return run.save(o);
                },
                op);
            // The first failing operation ends the run; those after it depend on its buffer.
            if (!st) {
                // Left in the watch folder, unsaved intermediates would come back as new files.
                run.remove_unsaved_intermediates();
                return std::move(st).error();
            }
        }

        // The original is moved only after all operations succeeded, as they may still read it. A
        // failed move is logged, and the file still counts as done because its result exists.
        if (run.buffer != source) {
            {
                auto archived = fileops::move_to_reserved_dir(task.watch, ORIGINALS_DIR, source);
                if (archived) {
                    logging::log("INFO", fmt::format("Original archived: {}", archived->string()));
                } else {
                    logging::log("ERROR", fmt::format("Failed to archive original ({} left in place, may be "
                                                      "re-processed): {}",
                                                      source.string(), archived.error().chain()));
                }
            }
        }
        // last_saved is empty when a convert or scale came after the last save; the result is then
        // the buffer that operation wrote.
        return OpsDone{source, run.last_saved.value_or(run.buffer), run.note, run.result_size};
    } catch (const std::exception& e) {
        // Exceptions get the same cleanup as returned errors, so callers see both as an Error.
        run.remove_unsaved_intermediates();
        return Error("Unexpected failure while processing", e.what());
    }
}

}  // namespace quillmat::executor
