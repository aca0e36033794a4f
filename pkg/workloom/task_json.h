// The JSON half of the task record, for the package's client, which finds
// tasks inside answers it has already parsed.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/workloom/task.h"

namespace pelmo::workloom::internal {

// obj's member key; none when it is absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key);
errs::Result<nlohmann::json> ParseJSON(std::string_view text);
// One task out of its parsed JSON object; errors as DecodeTask's.
errs::Result<Task> DecodeTaskValue(const nlohmann::json& j);

}  // namespace pelmo::workloom::internal
