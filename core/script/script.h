// Task scripts: a Lua 5.4 sandbox per check and per file, and the operation list a script returns.
//
// compile_script is the script check every place that accepts a script runs; call_on_file builds a
// fresh sandbox from checked source, hands `on_file` the file's table and validates its answer.
// Inside a sandbox the global `quillmat` offers probe(path), now() and log(msg).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace quillmat::script {

// What one sandbox may allocate, and the Lua instructions it may run before it is stopped.
inline constexpr std::size_t MEMORY_LIMIT_BYTES = 32 * 1024 * 1024;
inline constexpr int INSTRUCTION_LIMIT = 50'000'000;
// The guides given to script authors (task_texts) state the limits below: keep them in step.
// Wall-clock time one sandbox may run (a check, or one file's top level and on_file together),
// beside the instruction budget: loops over C functions and host calls run few instructions.
// Ending it gives the same timeout error as the instruction budget.
inline constexpr std::chrono::milliseconds RUN_DEADLINE{3'000};
// Operations one on_file answer may hold; a longer list fails the file.
inline constexpr std::size_t MAX_OPERATIONS = 32;
// Lines one sandbox may write through quillmat.log and print together, and the bytes of each;
// further lines are dropped and longer ones cut.
inline constexpr std::size_t OUTPUT_LINES_PER_RUN = 100;
inline constexpr std::size_t OUTPUT_LINE_BYTES = 2'000;
inline constexpr std::string_view TIMEOUT_MESSAGE = "Script execution timed out (instruction limit exceeded)";
inline constexpr std::string_view MISSING_ON_FILE = "脚本缺少全局函数 on_file";

// Source text that passed the check; copies share one immutable text.
class CompiledScript {
public:
    explicit CompiledScript(std::string source)
        : source_(std::make_shared<const std::string>(std::move(source))) {}
    const std::string& source() const { return *source_; }

private:
    std::shared_ptr<const std::string> source_;
};

// A live Lua state holding the script's `on_file`; used once on one thread, closed when dropped.
class Sandbox {
public:
    struct Impl;
    explicit Sandbox(std::unique_ptr<Impl> impl);
    Sandbox(Sandbox&&) noexcept;
    Sandbox& operator=(Sandbox&&) noexcept;
    ~Sandbox();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

Result<Sandbox> build_sandbox(std::string_view source);
Result<CompiledScript> compile_script(std::string_view source);

// What `on_file` receives about one file.
struct FileInfo {
    std::string path;
    std::string name;
    std::string stem;
    std::string ext;  // lower case, without the dot
    std::uint64_t size = 0;
};

// The fields derived from a path (lossy UTF-8) and a size.
FileInfo make_file_info(const std::filesystem::path& path, std::uint64_t size);

enum class OutputFormat : std::uint8_t { webp = 0, avif = 1 };

struct ConvertOp {
    OutputFormat format = OutputFormat::webp;
    std::uint8_t quality = 80;
    std::optional<std::uint64_t> max_kb;
    // The size cap in bytes; saturates rather than wrapping for absurd caps.
    std::optional<std::uint64_t> max_bytes() const;
    friend bool operator==(const ConvertOp&, const ConvertOp&) = default;
};

struct ScaleOp {
    std::optional<std::uint32_t> max_edge;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    friend bool operator==(const ScaleOp&, const ScaleOp&) = default;
};

struct SaveOp {
    std::optional<std::string> dir;
    std::optional<std::string> name;
    friend bool operator==(const SaveOp&, const SaveOp&) = default;
};

using Op = std::variant<ConvertOp, ScaleOp, SaveOp>;

struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
};

// Skip, a non-empty list of operations in the script's order, or the error that ended the call.
using ScriptOutcome = std::variant<Skip, std::vector<Op>, Error>;

ScriptOutcome call_on_file(const CompiledScript& script, const FileInfo& file);

}  // namespace quillmat::script
