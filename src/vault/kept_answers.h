// The vault's answers to a run's reads, kept to be handed over with the link.
//
// A desktop run that hands an SSH login over to a terminal has already asked
// who am I, the account, the target and the settings; the run in the
// terminal takes those answers instead of asking again, so a click costs one
// set of calls. A handed-over answer goes through every check a live one
// does: only the asking is saved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/http_client.h"

namespace gatehop {

// A GET's URL and body (the account read sends one), and the answer.
struct KeptAnswer {
  std::string url;
  std::optional<std::string> request_body;
  long status = 0;
  std::string body;
};

// The most that the kept answers may take as text; more are not handed over
// (the run in the terminal then asks itself).
inline constexpr std::size_t kMaxKeptAnswersSize = 48 * 1024;

// The answers in the text kept_answers_text made; nothing when it is not one.
std::optional<std::vector<KeptAnswer>> parse_kept_answers(std::string_view text);

// Passes requests on to `inner` and keeps the answers to its GETs. With
// `given` answers, a GET of one's URL takes it (once) instead of a request.
class AnswerKeepingHttpClient : public HttpClient {
 public:
  explicit AnswerKeepingHttpClient(HttpClient& inner, std::vector<KeptAnswer> given = {});

  HttpResponse send(const HttpRequest& request) override;
  // Passes on the requests that no given answer serves.
  void prefetch(const std::vector<HttpRequest>& requests) override;

  // The answers kept so far, as text; "" when there are none or they would
  // take more than kMaxKeptAnswersSize.
  std::string kept_answers_text() const;

 private:
  std::optional<std::vector<KeptAnswer>::iterator> given_for(const HttpRequest& request);

  HttpClient& inner_;
  std::vector<KeptAnswer> given_;
  std::vector<KeptAnswer> kept_;
};

}  // namespace gatehop
