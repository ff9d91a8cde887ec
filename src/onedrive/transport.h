// The one road of the OneDrive library to the maker's index service: a path under the configured
// base, the user's credential, an optional JSON body, the JSON answer, and the short texts the
// OneDrive screens show when it fails.
//
// Nothing here keeps state or retries; the per-host back-off of the cloud client decides whether
// a request goes out at all, and an outage or back-off refusal is handed back unchanged so the
// command layer can still show its "Waiting for connection" state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context_error.h"

namespace kestrova::onedrive {

inline constexpr std::string_view kNoCredentialText = "Connect your Zelm account in Settings to use OneDrive";
inline constexpr std::string_view kRequestFailedText = "The cloud-source request failed; check the connection and retry";
inline constexpr std::string_view kInvalidResponseText = "Invalid cloud-source response";

// The failure of a non-success answer that is not an outage, chosen by its status:
// 401 "Reconnect your Zelm account", 402 the SearchCreditsExhausted kind, 403 "Cloud Access and the
// required account permissions are needed", 409 "The library changed. Refresh and retry the
// operation", any other status the generic request-failed text.
ContextError cloud_source_status_failure(int status);

// One request: the parsed JSON body of a 2xx answer, or one user-facing failure as the outermost
// text (the credential text, the URL's own failure, an unchanged outage, a status text above,
// "Invalid cloud-source response" for a body that is not one JSON value).
Outcome<nlohmann::json> cloud_source_request(std::string_view method, std::string_view path,
                                             const std::optional<nlohmann::json>& body);

// True when the chain carries the search-credits kind (the MCP search tool answers with its own
// credits result then).
bool is_search_credits_exhausted(const ContextError& error);

}  // namespace kestrova::onedrive
