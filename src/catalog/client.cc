/*
 * Fetches catalog documents over HTTP and turns them into feeds or search templates. Every request
 * goes through the private get, which checks the URL and sends a GET with the given Accept, the
 * user agent and the login. get keeps at most kMaxBodyBytes of the body, records the URL the body
 * finally came from, and tells apart the ways a request can fail. Fetch and FetchOpenSearch parse
 * that body against that URL. Search fills a template, usually one obtained from SearchTemplate,
 * and maps a 404 to an empty feed.
 */
#include "catalog/client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "catalog/search.h"

namespace opds::catalog {

Client::Client(http::Options options) : http_(std::make_unique<http::Client>(std::move(options))) {}

std::unique_ptr<Client> NewClient() {
  http::Options options;
  options.timeout = std::chrono::seconds(30);
  return std::make_unique<Client>(std::move(options));
}

Result<Client::Document> Client::get(const ContextPtr& ctx, const std::string& url,
                                     const http::Login& login, const char* accept) {
  // A URL that cannot be requested fails here, before any network use, with CheckURL's error kept
  // as the cause.
  if (Status s = http::CheckURL(url); !s) {
    return Unexpected(Errorf("build request for %s: %w", url, s.error()));
  }
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", accept}, {"User-Agent", http::kUserAgent}};
  req.login = login;
  req.accept_compressed = true;

  Document doc;
  std::optional<Error> bad_status;
  // A status other than 200 is saved before the error is returned, so the outcome below can hand
  // back this error with its HTTP status instead of the one Get wraps.
  auto on_response = [&](const http::Response& resp) -> Status {
    if (resp.status != 200) {
      bad_status = HTTPError(Sprintf("fetch %s: %s", url, resp.status_text), resp.status);
      return Unexpected(*bad_status);
    }
    // An empty response URL falls back to the requested one, so the parser still has a base for
    // relative links.
    doc.url = resp.url.empty() ? url : resp.url;
    // The announced length is that of the encoded body when it is
    // compressed, so it is only a hint.
    if (resp.content_length > 0) {
      // The reserve is capped so that an announced length can never make it larger than the most
      // that will be kept.
      doc.body.reserve(std::min(static_cast<size_t>(resp.content_length), kMaxBodyBytes));
    }
    return Ok();
  };
  auto on_data = [&](std::string_view chunk) -> Result<bool> {
    // Reading continues only while room is left. With 10 bytes of room, a 4-byte chunk is kept
    // whole and reading goes on, while a 10- or 15-byte chunk fills the body and stops it.
    // Stopping gives no error, so the cut body goes on to the parser.
    size_t room = kMaxBodyBytes - doc.body.size();
    doc.body.append(chunk.substr(0, room));
    return chunk.size() < room;  // stop quietly once the cap is reached
  };
  // Set by Get; it separates a body that broke off ("read") from a request that never got an
  // answer ("fetch").
  bool responded = false;
  if (Status s = http_->Get(ctx, req, on_response, on_data, &responded); !s) {
    // bad_status is checked first so a refused status returns the error built in on_response,
    // which keeps its HTTP status.
    if (bad_status) return Unexpected(*bad_status);
    if (responded) return Unexpected(Errorf("read %s: %w", url, s.error()));
    return Unexpected(Errorf("fetch %s: %w", url, s.error()));
  }
  return doc;
}

Result<std::shared_ptr<Feed>> Client::Fetch(const ContextPtr& ctx, const std::string& url,
                                            const http::Login& login) {
  Result<Document> doc = get(ctx, url, login, kFeedAccept);
  if (!doc) return Unexpected(doc.error());
  // The final URL is the base, so after a redirect relative links resolve beside the last address
  // rather than the requested one.
  return Parse(doc->body, doc->url);
}

Result<std::string> Client::FetchOpenSearch(const ContextPtr& ctx, const std::string& url,
                                            const http::Login& login) {
  Result<Document> doc = get(ctx, url, login, kOpenSearchAccept);
  if (!doc) return Unexpected(doc.error());
  return ParseOpenSearch(doc->body, doc->url);
}

Result<std::string> Client::SearchTemplate(const ContextPtr& ctx, const std::string& href,
                                           const std::string& type, const http::Login& login) {
  // Matching the prefix "{searchTerms" also accepts the "{searchTerms?}" form; any other href is
  // fetched as an OpenSearch description.
  if (isAtomType(type) && href.find("{searchTerms") != std::string::npos) return href;
  return FetchOpenSearch(ctx, href, login);
}

Result<std::shared_ptr<Feed>> Client::Search(const ContextPtr& ctx, const std::string& tmpl,
                                             const std::string& query, const http::Login& login) {
  std::string url = SearchURL(tmpl, query);
  Result<std::shared_ptr<Feed>> feed = Fetch(ctx, url, login);
  // Some servers answer a search without hits with 404 and a line of text.
  if (!feed && feed.error().HTTPStatus() == 404) return std::make_shared<Feed>();
  return feed;
}

}  // namespace opds::catalog
