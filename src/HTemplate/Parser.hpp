#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HError/Error.hpp"
#include "HTemplate/Node.hpp"
#include "HTemplate/Template.hpp"

namespace HTemplate {

// The registered functions a template text may call.
using TFuncTable = std::map<std::string, std::shared_ptr<const TFunction>, std::less<>>;

// Parses one template text: its own template, named `name`, and one template per define and
// block in it. A function the text calls must be a builtin or in `funcs`. Errors read
// "template: <name>:<line>: <message>".
HError::TResult<std::vector<std::shared_ptr<TTree>>> Parse(std::string_view name,
                                                           std::string_view text,
                                                           const TFuncTable& funcs);

}  // namespace HTemplate
