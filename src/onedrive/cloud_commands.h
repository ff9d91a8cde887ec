// Library commands of a OneDrive library. The desktop never changes a replicated row itself:
// every change is a command addressed to the device "cloud:onedrive", and the changed rows come
// back through the metadata feed.
//
// Road of one command: POST /commands → a failed command is an error; a succeeded one records
// the plan or history ids its result hands out and then pulls the feed (up to 100 pages, stopping
// at the first that brings nothing) before the caller hears back; an unfinished one is recorded as
// 'command' so its status may be read later (GET /commands/{id}, which pulls the same way once it
// reads "succeeded").
//
// `cloud_command_refs` remembers which ids the service gave this library: 'command' (unfinished
// submissions), 'delete_plan' (plans whose apply is a OneDrive operation) and 'history' (recovery
// entries whose restore is one). Rows are only added, first kind wins, and a replica reset empties
// the table.
//
// Both calls run on the caller's blocking thread with the caller's connection and refuse to run
// inside an open transaction: the request may take 90 s and each pull writes in a transaction of
// its own, which could not begin while the caller holds one.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::onedrive {

inline constexpr int kMaxPullsAfterCommand = 100;
inline constexpr const char* kOpenTransactionText = "OneDrive library commands must run outside a library transaction";

// The command's `result` when it succeeded at once, else {"command_id", "status"} as the reply
// had them (null where missing). "failed" and "cancelled" are errors with the service's `error`
// text, else "Cloud library command failed".
Outcome<nlohmann::json> submit_cloud_command(db::Db& db, const std::string& kind, const nlohmann::json& payload,
                                             const std::string& idempotency_key);

// The service's whole reply for a command this library submitted and saw unfinished. "failed"
// and "cancelled" come back as values (the caller reads the command's `error`).
Outcome<nlohmann::json> cloud_command_status(db::Db& db, const std::string& command_id);

// Whether `text` is a UUID in one of its standard textual forms (hyphenated, 32 hex digits,
// braced, or with the "urn:uuid:" prefix), either case.
bool is_uuid_text(const std::string& text);

// Whether `id` was recorded as an unfinished command of this library. Throws db::Error.
bool is_cloud_command_ref(db::Db& db, const std::string& id);

// A fresh random key for a submission: a repeated user action is a new command.
std::string fresh_idempotency_key();

}  // namespace kestrova::onedrive
