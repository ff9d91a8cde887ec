// The cloud client's reply records: embedding and face-embedding replies, the reimagine reply,
// the OAuth token reply and stored session, the user record and service URLs. The first byte
// picks the reader, the rest is the body. Checked: a reader never throws, and accepts only what
// the base strict reader accepts (one value, no duplicate key).
#include <cstdint>
#include <string>

#include "base/strict_json.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "cloud/user.h"
#include "fuzz_support.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  bool accepted = false;
  switch (data[0] % 7) {
    case 0: accepted = network::parse_embedding_response(body).ok(); break;
    case 1: accepted = network::parse_face_embedding_response(body).ok(); break;
    case 2: accepted = network::parse_reimagine_response(body).ok(); break;
    case 3: accepted = oauth::parse_token_response(body).ok(); break;
    case 4: accepted = oauth::parse_session(body).ok(); break;
    case 5: accepted = user::parse_user_info(body).ok(); break;
    case 6:
      (void)http::parse_url(body);
      return 0;
  }
  if (accepted && !strict_json::parse(body).ok()) fuzz::fail("a reply accepted that the strict reader refuses");
  return 0;
}
