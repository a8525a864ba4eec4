// The built-in task templates: a fixed table of ready-made scripts in four categories, the list
// the front end shows, and the creation of a task folder from one template.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace quillmat::tasks {

// One entry of the fixed table.
struct TaskTemplate {
    std::string_view id;
    std::string_view category;  // code: "compress", "organize", "filter" or "multiout"
    std::string_view title;
    std::string_view description;
    std::vector<std::string_view> use_cases;
    std::vector<std::string_view> tags;
    std::string_view script;  // the complete script.lua
};

// One element of the template list as the front end receives it (the script is not sent).
struct TemplateInfo {
    std::string id;
    std::string category;
    std::string category_name;
    std::string name;
    std::string description;
    std::vector<std::string> use_cases;
    std::vector<std::string> tags;
};

// All templates, in display order.
std::span<const TaskTemplate> task_templates();

// The template with exactly this id, or nullptr.
const TaskTemplate* find_template(std::string_view id);

// The display name of a category code; an unknown code is its own name.
std::string_view category_name(std::string_view code);

TemplateInfo template_info(const TaskTemplate& t);
nlohmann::ordered_json to_json(const TemplateInfo& info);

// The reply of `list_templates`: every template's info, in table order.
nlohmann::ordered_json list_templates();

struct TemplateTaskArgs {
    std::string name;
    std::string watch;
    std::string output;
    std::string template_id;
    std::string lang;  // the front end's interface language; "en" gets the English guide
};

struct TemplateTaskOutcome {
    Result<std::filesystem::path> task_dir;  // the new task folder, or why it could not be made
    // The watch and output folders exactly as passed. Whatever the outcome, the caller adds them
    // to the front end's asset scope so that images below them can be shown.
    std::filesystem::path watch;
    std::filesystem::path output;
};

// Creates a task folder like a blank task, then puts the template's script (and for "en" the
// English guide) into it. Nothing is rolled back when a later step fails.
TemplateTaskOutcome create_task_from_template(const std::filesystem::path& data_dir, const TemplateTaskArgs& args);

}  // namespace quillmat::tasks
