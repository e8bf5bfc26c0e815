#pragma once

#include "HError/Error.hpp"
#include "HTemplate/Node.hpp"
#include "HTemplate/Template.hpp"

namespace HTemplate {

// Runs an escaped template with `data` as dot and $. Output reaches `out` in chunks of a few
// KB, and whatever was produced is flushed before an error returns. Errors read
// "template: <file>:<line>:<col>: executing "<name>" at <<node>>: <message>".
HError::TStatus ExecuteTree(const TTree& tree, const TValue& data, const TWriter& out);

}  // namespace HTemplate
