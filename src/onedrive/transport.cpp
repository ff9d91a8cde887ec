#include "onedrive/transport.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "cloud/network.h"
#include "cloud/oauth.h"

namespace kestrova::onedrive {
namespace {

const std::shared_ptr<spdlog::logger>& transport_log() {
  static const auto logger = logging::module_logger("onedrive::transport");
  return logger;
}

// A feed page holds at most 1,250 events; anything near this size is not an answer of ours.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;

std::string_view read_error_kind(const ContextError& error) {
  for (const auto& cause : error.chain()) {
    if (cause.kind == ErrorCause::Kind::Io) return io_kind_word(cause.io);
  }
  return io_kind_word(IoKind::InvalidData);
}

}  // namespace

ContextError cloud_source_status_failure(int status) {
  switch (status) {
    case 401: return ContextError("Reconnect your Zelm account");
    case 402: return ContextError::search_credits_exhausted();
    case 403: return ContextError("Cloud Access and the required account permissions are needed");
    case 409: return ContextError("The library changed. Refresh and retry the operation");
    default: return ContextError(std::string(kRequestFailedText));
  }
}

bool is_search_credits_exhausted(const ContextError& error) {
  return error.has_kind(ErrorCause::Kind::SearchCreditsExhausted);
}

Outcome<nlohmann::json> cloud_source_request(std::string_view method, std::string_view path,
                                             const std::optional<nlohmann::json>& body) {
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) return std::move(credential).error().context(std::string(kNoCredentialText));
  auto url = network::cloud_source_url(path);
  if (!url.ok()) return std::move(url).error();

  const std::string method_text(method);
  auto sent = network::request_index_service(method_text, url.value(), credential.value(), body, path);
  if (!sent.ok()) {
    ContextError failure = std::move(sent).error();
    if (network::is_remote_unavailable_error(failure)) return failure;
    // The user-facing text goes over the status, which stays in the chain so that callers and
    // log lines still see what the service answered; the client's description of it is not
    // kept, as it quotes the URL and its query.
    if (const ErrorCause* status = failure.first_status()) {
      ErrorCause kept = *status;
      kept.text = fmt::format("HTTP {}", kept.status);
      return ContextError::from_cause(std::move(kept)).wrap(cloud_source_status_failure(status->status).outer());
    }
    return std::move(failure).context(std::string(kRequestFailedText));
  }
  auto reply = std::move(sent).value();
  // The client hands back redirects it did not follow; only 2xx carries an answer.
  if (reply->status() < 200 || reply->status() > 299) {
    transport_log()->warn("[OneDrive] {} {} failed: HTTP {}", method_text, network::cloud_source_endpoint_label(path),
                          reply->status());
    return ContextError(std::string(kRequestFailedText));
  }

  auto text = reply->read_all(kBodyLimit);
  std::optional<ContextError> read_failure;
  nlohmann::json parsed;
  if (!text.ok()) {
    read_failure = std::move(text).error();
  } else {
    parsed = nlohmann::json::parse(text.value(), nullptr, false);
    if (parsed.is_discarded()) read_failure = ContextError::io(IoKind::InvalidData, std::nullopt, "invalid JSON");
  }
  if (read_failure) {
    transport_log()->error("[OneDrive] {} {} returned invalid JSON: {}", method_text,
                           network::cloud_source_endpoint_label(path), read_error_kind(*read_failure));
    return ContextError(std::string(kInvalidResponseText));
  }
  return parsed;
}

}  // namespace kestrova::onedrive
