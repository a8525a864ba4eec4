// One stable file on its way to a worker, with the task and checked script it was seen under.
#pragma once

#include <filesystem>
#include <memory>

#include "core/script/script.h"
#include "core/tasks/tasks.h"

namespace quillmat::engine {

struct Job {
    std::filesystem::path path;
    std::shared_ptr<const tasks::Task> task;
    std::shared_ptr<const script::CompiledScript> script;
};

}  // namespace quillmat::engine
