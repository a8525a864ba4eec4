// list_history's reply built the straightforward way, as a JSON tree of the rows dumped at once:
// the text the written-as-it-goes reply must equal, and the cost it is measured against.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process/history.h"

namespace testsupport {

inline std::string history_tree_text(const std::vector<quillmat::history::HistoryEntry>& rows) {
    nlohmann::ordered_json tree = nlohmann::ordered_json::array();
    for (const auto& e : rows) {
        nlohmann::ordered_json j;
        j["ts"] = e.ts;
        j["task"] = e.task;
        j["src"] = e.src;
        j["result"] = e.result;
        j["orig_bytes"] = e.orig_bytes;
        j["result_bytes"] = e.result_bytes;
        j["status"] = e.status;
        j["error"] = e.error;
        tree.push_back(std::move(j));
    }
    return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace testsupport
