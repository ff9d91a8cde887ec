// Account information: what the connected account may still do in the maker's cloud (GET /user)
// together with how much of the library is already indexed on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/types.h"

namespace kestrova::user {

struct UserInfo {
  std::int64_t images_indexed = 0;  // local: rows of image_embeddings
  std::int64_t videos_indexed = 0;  // local: distinct video_id of video_embeddings
  bool cloud_access = false;
  std::int64_t indexing_credits_remaining = 0;
  std::int64_t search_credits_remaining = 0;
  std::int64_t reimagines_remaining = 0;
  bool operator==(const UserInfo&) const = default;
};

nlohmann::ordered_json to_json(const UserInfo& info);
// All six keys required, none twice; unknown keys ignored; only white space after the object.
Outcome<UserInfo> parse_user_info(std::string_view body);

std::string user_info_url();
Result<UserInfo> load_user_info();
// load_user_info guarded as a blocking task (the work queue's executor calls it too).
Result<UserInfo> await_user_info_task();

// Command "get_user_info".
void register_user_commands(CommandBodies& bodies);

}  // namespace kestrova::user
