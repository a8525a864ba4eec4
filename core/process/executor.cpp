#include "core/process/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <set>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/logging.h"
#include "core/process/pixel_budget.h"
#include "core/base/reserved.h"
#include "imaging/probe.h"
#include "imaging/transcode.h"

namespace quillmat::executor {

namespace fs = std::filesystem;

namespace {


// The text before the last '.', as unique names use it.
std::string stem_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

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
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// The source's own folder, reached below the watch folder without links. A source that was
// reached through a linked folder keeps its intermediates in the watch folder itself: they are
// private files that a save moves on, so they never need to sit beside it.
Result<fileops::Dir> source_dir(const tasks::Task& task, const fs::path& source) {
    const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
    const fs::path rel = parent.lexically_relative(task.watch);
    if (rel.empty() || *rel.begin() == "..") return fileops::open_below(parent, "", false);
    if (auto dir = fileops::open_below(task.watch, rel, false)) return dir;
    return fileops::open_below(task.watch, "", false);
}

// What `p` hears of a claim: the file about to take its name only for an `output`, not for the
// source's move into a reserved folder.
fileops::ClaimSteps claim_steps_for(Placements* p, bool output) {
    if (!p) return {};
    fileops::ClaimSteps steps;
    if (output) {
        steps.placing = [p](const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) {
            p->placing(folder, name, file);
        };
    }
    steps.holding = [p](const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) {
        p->holding(folder, name, file);
    };
    return steps;
}

struct Run {
    const tasks::Task& task;
    const RunContext& context;
    fs::path source;
    fs::path buffer;  // the current buffer under the name the operations give it
    bool saved = false;
    std::optional<fs::path> last_saved;
    std::optional<std::string> note;
    std::uint64_t result_size;
    // Until a save places it, an intermediate lives under a temporary name in `dir`, so neither
    // the engine nor a later run takes it for a new image, even when this process dies.
    std::optional<fileops::Dir> dir;  // the folder new intermediates go to
    std::optional<std::string> temp;  // the unsaved intermediate's file name in `dir`
    std::vector<fileops::Dir> placed_folders;  // the folders outputs took their names in

    Status convert(const script::ConvertOp& op);
    Status scale(const script::ScaleOp& op);
    Status save(const script::SaveOp& op);

    fs::path readable() const { return temp ? dir->path / *temp : buffer; }

    // Writes the next intermediate and makes it the current buffer. Its name, used once it is
    // placed, gives way to no file but our own earlier intermediate: the user's files, earlier
    // outputs and the source keep theirs and the new file takes a free one.
    Status replace_buffer(const fs::path& wanted, const std::vector<std::uint8_t>& bytes) {
        if (!dir) {
            auto opened = source_dir(task, source);
            if (!opened) return std::move(opened).error();
            dir.emplace(std::move(*opened));
        }
        const fs::path name =
            temp && wanted == buffer ? wanted : fileops::unique_path(wanted.parent_path(), wanted.filename().native());
        const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto written = fileops::write_temp(*dir, name.filename().native(), data);
        if (!written) return std::move(written).error();
        drop_temp();
        temp = std::move(*written);
        buffer = name;
        saved = false;
        last_saved.reset();
        return {};
    }

    void drop_temp() {
        if (temp) ::unlinkat(dir->fd.get(), temp->c_str(), 0);
        temp.reset();
    }

    // An intermediate written after the last save stays, under its own name.
    Status place_temp() {
        if (!temp) return {};
        auto placed = fileops::move_unique(*dir, *temp, *dir, buffer.filename().native(), claim_steps());
        if (!placed) return std::move(placed).error();
        temp.reset();
        buffer = *placed;
        return placed_in(*dir);
    }

    // An output's data reaches the disk before it takes its name.
    fileops::ClaimSteps claim_steps() const {
        auto steps = claim_steps_for(context.placements, true);
        steps.durable = true;
        return steps;
    }

    // Notes a folder an output took its name in, to be synced before the file is done.
    Status placed_in(const fileops::Dir& folder) {
        const bool noted = std::any_of(placed_folders.begin(), placed_folders.end(),
                                       [&](const fileops::Dir& d) { return d.path == folder.path; });
        if (noted) return {};
        UniqueFd fd(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd) return Error(fmt::format("Failed to write {} to the disk", folder.path.string()), os_error(errno));
        placed_folders.push_back({std::move(fd), folder.path});
        return {};
    }

    // The outputs' names on the disk, before anything says the file is done. One sync a folder
    // after the last output: the first sync takes every rename before it to the disk, and those
    // after it find little left to write.
    Status sync_placed() {
        for (const auto& folder : placed_folders) {
            if (auto st = fileops::sync_folder(folder); !st) return st;
        }
        return {};
    }
};

// `held` keeps the operation's share of the process's image memory: the decoded pixels and what
// `after_decode` says the steps after the decode hold for an upright image of that size. It is
// reserved once the decoder has accepted the header, so a file the decoder refuses holds nothing
// and nobody waits for it; the caller keeps it for as long as it keeps the image or anything
// made from it.
using AfterDecode = std::function<std::uint64_t(const transcode::DecodeSize&)>;
Result<transcode::Image> probe_and_decode(const fs::path& buffer, pixel_budget::Lease& held,
                                          const AfterDecode& after_decode) {
    auto meta = transcode::probe_image(buffer);
    if (!meta) return Error("Failed to read image metadata", std::move(meta).error());
    return transcode::decode_image(buffer, meta->orientation, [&](const transcode::DecodeSize& size) {
        held = pixel_budget::process_budget().reserve(size.bytes + after_decode(size));
    });
}

// The size a scale resamples a `w` x `h` image to; nullopt when it stays as it is.
std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_size(std::uint32_t w, std::uint32_t h,
                                                                   const script::ScaleOp& op) {
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    float r = 1.0f;
    if (op.max_edge && std::max(w, h) > *op.max_edge) {
        r = std::min(static_cast<float>(*op.max_edge) / std::max(fw, fh), 1.0f);
    }
    if (op.max_width && w > *op.max_width) r = std::min(r, static_cast<float>(*op.max_width) / fw);
    if (op.max_height && h > *op.max_height) r = std::min(r, static_cast<float>(*op.max_height) / fh);
    if (r == 1.0f) return std::nullopt;
    const auto tw = static_cast<std::uint32_t>(std::max(std::round(r * fw), 1.0f));
    const auto th = static_cast<std::uint32_t>(std::max(std::round(r * fh), 1.0f));
    if (tw == w && th == h) return std::nullopt;
    const double s = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    return std::pair{static_cast<std::uint32_t>(std::max(std::round(w * s), 1.0)),
                     static_cast<std::uint32_t>(std::max(std::round(h * s), 1.0))};
}

fs::path with_extension(const fs::path& p, std::string_view ext) {
    fs::path out = p;
    out.replace_extension(std::string(ext));
    return out;
}

Status Run::convert(const script::ConvertOp& op) {
    const auto format = op.format == script::OutputFormat::avif ? transcode::OutputFormat::Avif
                                                                : transcode::OutputFormat::Webp;
    pixel_budget::Lease held;
    auto image = probe_and_decode(readable(), held, [&](const transcode::DecodeSize& size) {
        return pixel_budget::encoder_bytes(format, size.width, size.height);
    });
    if (!image) return std::move(image).error();
    auto encoded = transcode::encode_image(std::move(*image), format, op.quality, op.max_kb);
    if (!encoded) return std::move(encoded).error();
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
    if (auto st = replace_buffer(wanted, encoded->bytes); !st) return st;
    result_size = encoded->bytes.size();
    return {};
}

Status Run::scale(const script::ScaleOp& op) {
    if (!op.max_edge && !op.max_width && !op.max_height) {
        return Error("scale: 至少指定 max_edge/max_width/max_height 之一");
    }
    pixel_budget::Lease held;
    auto image = probe_and_decode(readable(), held, [&](const transcode::DecodeSize& size) -> std::uint64_t {
        const auto target = scaled_size(size.width, size.height, op);
        if (!target) return 0;
        // The resampled image keeps the decoded pixel's width.
        const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * size.height;
        const std::uint64_t target_pixels = static_cast<std::uint64_t>(target->first) * target->second;
        const std::uint64_t resized = pixels == 0 ? 0 : size.bytes / pixels * target_pixels;
        return resized + pixel_budget::encoder_bytes(transcode::OutputFormat::Webp, target->first, target->second);
    });
    if (!image) return std::move(image).error();
    const auto target = scaled_size(image->width(), image->height(), op);
    if (!target) return {};
    const auto [fw2, fh2] = *target;
    auto resized = transcode::resize_lanczos3(*image, fw2, fh2);
    if (!resized) return std::move(resized).error();
    auto encoded = transcode::encode_image(std::move(*resized), transcode::OutputFormat::Webp, 90, std::nullopt);
    if (!encoded) return std::move(encoded).error();
    result_size = encoded->bytes.size();

    auto wanted = with_extension(buffer, "webp");
    if (fileops::same_path_ignore_case(wanted, buffer) || fileops::same_path_ignore_case(wanted, source)) {
        if (!buffer.has_filename()) return Error("target has no file name");
        wanted = buffer.parent_path() / fmt::format("{}-scaled.{}", stem_of(buffer.filename().native()), "webp");
    }
    return replace_buffer(wanted, encoded->bytes);
}

Status Run::save(const script::SaveOp& op) {
    fs::path folder = task.output;
    fs::path rel;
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
            if (p == ORIGINALS_DIR || p == FAILED_DIR) {
                return Error(fmt::format("save.dir must not enter the reserved directory \"{}\": \"{}\"", p, dir));
            }
        }
        folder = task.output / dir;
        rel = dir;
    }
    // The output folder is where the user put it; below it no link is followed, so a planted one
    // cannot carry the file outside the output folder or into a reserved folder.
    if (auto made = fileops::make_folders(task.output); !made) {
        return Error(fmt::format("Failed to create output directory: {}", folder.string()), std::move(made).error());
    }
    auto out = fileops::open_below(task.output, rel, true);
    if (!out) return Error(fmt::format("Failed to create output directory: {}", folder.string()), std::move(out).error());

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
        stem = stem_of(name);
        if (stem.empty()) return Error(fmt::format("save.name stem is empty: \"{}\"", name));
    }
    const auto ext = extension_of(buffer);
    if (!ext) return Error("current buffer has no extension to determine the output file name");
    const auto file_name = fmt::format("{}.{}", stem, *ext);

    fs::path target = folder / file_name;
    if (temp) {
        // Our own intermediate: placing it is the save.
        auto placed = fileops::move_unique(*dir, *temp, *out, file_name, claim_steps());
        if (!placed) return std::move(placed).error();
        temp.reset();
        if (auto st = placed_in(*out); !st) return st;
        target = *placed;
    } else if (!same_file(target, buffer)) {
        std::string bytes;
        {
            std::ifstream in(buffer, std::ios::binary);
            if (!in) return Error(fmt::format("Failed to read current buffer: {}", buffer.string()), os_error(errno));
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) {
                return Error(fmt::format("Failed to read current buffer: {}", buffer.string()), os_error(errno));
            }
        }
        auto placed = fileops::write_unique(*out, file_name, bytes, claim_steps());
        if (!placed) return std::move(placed).error();
        if (auto st = placed_in(*out); !st) return st;
        target = *placed;
    } else {
        target = buffer;
    }
    if (auto size = size_of(target)) result_size = *size;
    dir.emplace(std::move(*out));
    buffer = target;
    saved = true;
    last_saved = target;
    return {};
}

}  // namespace

Result<fs::path> move_source(const tasks::Task& task, const fs::path& source,
                             const std::optional<fileops::FileId>& listed_folder, std::string_view reserved_name,
                             Placements* placements) {
    auto from = listed_folder ? fileops::open_listed_parent(source, *listed_folder)
                              : fileops::open_parent_below(task.watch, source);
    if (!from) {
        return Error(fmt::format("Failed to move into {}", (task.watch / reserved_name).string()), std::move(from).error());
    }
    return fileops::move_to_reserved_dir(task.watch, reserved_name, *from, source.filename().native(),
                                         claim_steps_for(placements, false));
}

OpsOutcome run_ops(const tasks::Task& task, const script::CompiledScript& script, const script::FileInfo& file,
                   const fs::path& source, std::uint64_t source_size, const RunContext& context) {
    Run run{task, context, source, source, false, std::nullopt, std::nullopt, source_size, std::nullopt, std::nullopt, {}};
    if (context.placements) context.placements->attempt();
    try {
        auto outcome = script::call_on_file(script, file);
        if (std::holds_alternative<script::Skip>(outcome)) return OpsSkipped{};
        if (auto* err = std::get_if<Error>(&outcome)) return std::move(*err);
        auto ops = std::get<std::vector<script::Op>>(std::move(outcome));
        const bool has_save =
            std::any_of(ops.begin(), ops.end(), [](const script::Op& op) { return std::holds_alternative<script::SaveOp>(op); });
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
            if (!st) {
                run.drop_temp();
                return std::move(st).error();
            }
        }
        if (auto st = run.place_temp(); !st) {
            run.drop_temp();
            return std::move(st).error();
        }
        if (auto st = run.sync_placed(); !st) return std::move(st).error();
        const bool end_recorded = !context.placements || context.placements->ended();

        if (run.buffer != source) {
            // The next start tells a run that ended from one cut short by its record alone: a run
            // that could not record its end keeps its source here, so that a stop before the row
            // is written has the file undone and made again; a row written later takes the record.
            auto archived = end_recorded
                                ? move_source(task, source, context.listed_folder, ORIGINALS_DIR, context.placements)
                                : Result<fs::path>(Error("The end of its run could not be recorded"));
            if (archived) {
                logging::log(logging::Level::info, fmt::format("Original archived: {}", archived->string()));
            } else {
                logging::log(logging::Level::error, fmt::format("Failed to archive original ({} left in place, may be "
                                                                "re-processed): {}",
                                                                source.string(), archived.error().chain()));
            }
        }
        return OpsDone{source, run.last_saved.value_or(run.buffer), run.note, run.result_size};
    } catch (const std::exception& e) {
        run.drop_temp();
        return Error("Unexpected failure while processing", e.what());
    }
}

}  // namespace quillmat::executor
