#include "vault/kept_answers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace gatehop {
namespace {

bool is_read(const HttpRequest& request) { return request.method == HttpMethod::get; }

bool serves(const KeptAnswer& answer, const HttpRequest& request) {
  return is_read(request) && answer.url == request.url && answer.request_body == request.json_body;
}

}  // namespace

std::optional<std::vector<KeptAnswer>> parse_kept_answers(std::string_view text) {
  if (text.size() > kMaxKeptAnswersSize) return std::nullopt;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<KeptAnswer> answers;
  for (const auto& item : json) {
    if (!item.is_object() || !item.contains("url") || !item["url"].is_string() ||
        !item.contains("request") || !(item["request"].is_string() || item["request"].is_null()) ||
        !item.contains("status") || !item["status"].is_number_integer() ||
        !item.contains("body") || !item["body"].is_string()) {
      return std::nullopt;
    }
    KeptAnswer answer{item["url"].get<std::string>(), std::nullopt, item["status"].get<long>(),
                      item["body"].get<std::string>()};
    if (item["request"].is_string()) answer.request_body = item["request"].get<std::string>();
    answers.push_back(std::move(answer));
  }
  return answers;
}

AnswerKeepingHttpClient::AnswerKeepingHttpClient(HttpClient& inner, std::vector<KeptAnswer> given)
    : inner_(inner), given_(std::move(given)) {}

std::optional<std::vector<KeptAnswer>::iterator> AnswerKeepingHttpClient::given_for(
    const HttpRequest& request) {
  if (!is_read(request)) return std::nullopt;
  for (auto it = given_.begin(); it != given_.end(); ++it) {
    if (serves(*it, request)) return it;
  }
  return std::nullopt;
}

HttpResponse AnswerKeepingHttpClient::send(const HttpRequest& request) {
  if (auto given = given_for(request)) {
    HttpResponse response{(*given)->status, std::move((*given)->body)};
    given_.erase(*given);
    return response;
  }
  HttpResponse response = inner_.send(request);
  if (is_read(request) && response.status == 200) {
    kept_.push_back({request.url, request.json_body, response.status, response.body});
  }
  return response;
}

void AnswerKeepingHttpClient::prefetch(const std::vector<HttpRequest>& requests) {
  std::vector<HttpRequest> asked;
  for (const auto& request : requests) {
    bool given = std::any_of(given_.begin(), given_.end(),
                             [&](const KeptAnswer& a) { return serves(a, request); });
    if (!given) asked.push_back(request);
  }
  if (!asked.empty()) inner_.prefetch(asked);
}

std::string AnswerKeepingHttpClient::kept_answers_text() const {
  if (kept_.empty()) return "";
  nlohmann::json json = nlohmann::json::array();
  for (const auto& answer : kept_) {
    nlohmann::json request = nullptr;
    if (answer.request_body) request = *answer.request_body;
    json.push_back({{"url", answer.url},
                    {"request", request},
                    {"status", answer.status},
                    {"body", answer.body}});
  }
  try {
    std::string text = json.dump();
    return text.size() > kMaxKeptAnswersSize ? "" : text;
  } catch (const nlohmann::json::exception&) {
    // A body that is not UTF-8 is not handed over; the other run asks.
    return "";
  }
}

}  // namespace gatehop
