// `kvos status CONFIG [--watch] [--json]`: every desk's bridge as the
// broker keeps it, read as the desk of CONFIG (a visit beside its bridge).
#pragma once

#include <functional>
#include <string>

namespace kvos::cli {

enum class StatusOutcome { shown, configRefused, failed };

// `complain` says why nothing could be shown.
StatusOutcome showStatus(const std::wstring& configFile, bool watch, bool json,
                         const std::function<void(const std::string&)>& complain);

}  // namespace kvos::cli
