// The hosted sign-in provider under "/oauth": the authorization endpoint (which signs the user
// in at once and redirects to the redirect URI) and the token endpoint, which checks the PKCE
// verifier against the challenge of the code.
#include <thread>

#include <fmt/format.h>

#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {

// Percent-encodes text for use as a query value: the unreserved characters pass, other bytes
// become % and two uppercase hex digits, so "a b/" gives "a%20b%2F". The loop variable is unsigned
// char because isalnum must not be given a negative value.
std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Reply oauth_error(const std::string& code) { return Reply::json(400, {{"error", code}}); }

}  // namespace

void register_oauth_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("GET", "/oauth/authorize", [state](const RecordedRequest& request) {
    auto params = request.query_params();
    std::lock_guard lock(state->mutex);
    // operator[] yields an empty string for a missing parameter, so absent and wrong values fail
    // alike. 43 is the length of a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, at
    // 6 bits a character.
    if (params["response_type"] != "code" || params["client_id"] != state->client_id ||
        params["code_challenge_method"] != "S256" || params["code_challenge"].size() != 43 ||
        params["redirect_uri"].empty() || params["state"].empty()) {
      return oauth_error("invalid_request");
    }
    std::string code = state->next_id("code");
    state->codes[code] = {params["code_challenge"], params["redirect_uri"], params["scope"]};
    Reply reply;
    reply.status = 302;
    reply.headers.emplace_back(
        "Location", fmt::format("{}?code={}&state={}", params["redirect_uri"], encode(code), encode(params["state"])));
    return reply;
  });

  cloud.route("POST", "/oauth/token", [state](const RecordedRequest& request) {
    auto form = request.form_body();
    std::chrono::milliseconds delay;
    {
      // The lock is held just long enough to read the delay. Sleeping without it lets other
      // requests run meanwhile.
      std::lock_guard lock(state->mutex);
      delay = state->token_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(state->mutex);
    if (form["client_id"] != state->client_id) return oauth_error("invalid_client");
    std::string scope;
    std::string refresh;
    if (form["grant_type"] == "authorization_code") {
      auto it = state->codes.find(form["code"]);
      if (it == state->codes.end()) return oauth_error("invalid_grant");
      // Copied, since the erase below destroys the entry. Erasing ahead of the checks means that a
      // wrong verifier uses up the code too.
      auto issued = it->second;
      state->codes.erase(it);  // a code is good for one exchange
      if (s256_challenge(form["code_verifier"]) != issued.challenge || form["redirect_uri"] != issued.redirect_uri) {
        return oauth_error("invalid_grant");
      }
      scope = issued.scope;
      if (state->issue_refresh_token) {
        refresh = state->next_id("refresh");
        state->refresh_tokens.insert(refresh);
      }
    } else if (form["grant_type"] == "refresh_token") {
      if (state->refresh_tokens.count(form["refresh_token"]) == 0) return oauth_error("invalid_grant");
      // Without rotation, refresh stays empty, the answer has no refresh_token and the client's
      // old one remains valid. With rotation the old one stops working at once.
      if (state->rotate_refresh_token) {
        state->refresh_tokens.erase(form["refresh_token"]);
        refresh = state->next_id("refresh");
        state->refresh_tokens.insert(refresh);
      }
    } else {
      return oauth_error("unsupported_grant_type");
    }
    std::string access = state->next_id("access");
    // The same lifetime is stored with the token and told to the client as expires_in.
    state->access_tokens[access] = state->token_lifetime;
    nlohmann::json body = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", state->token_lifetime}};
    if (!refresh.empty()) body["refresh_token"] = refresh;
    if (!scope.empty()) body["scope"] = scope;
    return Reply::json(200, body);
  });
}

}  // namespace kestrova::fake_cloud
