#pragma once

#include <string_view>

#include "HError/Error.hpp"
#include "HTemplate/Namespace.hpp"

namespace HTemplate {

// Works out, from the template text alone, the HTML context of every action of template
// `name` and of the templates it calls, and records in their nodes how each inserted value is
// escaped. Templates called from another context are escaped as copies. The caller holds
// ns.Mu. On failure nothing is recorded and the error reads
// "html/template:<file>:<line>:<col>: <message>".
HError::TStatus EscapeTemplate(TNamespace& ns, std::string_view name);

}  // namespace HTemplate
