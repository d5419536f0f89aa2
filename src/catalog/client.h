#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "catalog/feed.h"
#include "net/http.h"

namespace opds::catalog {

// "Accept" of feed requests.
inline constexpr const char* kFeedAccept = "application/atom+xml, application/xml;q=0.9, */*;q=0.5";
// "Accept" of OpenSearch description requests.
inline constexpr const char* kOpenSearchAccept =
    "application/opensearchdescription+xml, application/xml;q=0.9, */*;q=0.5";
// The most of a catalog document's (decoded) body that is read; the rest is
// left unread and the document treated as ending there.
inline constexpr size_t kMaxBodyBytes = 8 << 20;

// Fetches catalog documents over HTTP: feeds for Parse, OpenSearch
// descriptions for ParseOpenSearch. Every request carries kUserAgent and
// the Accept for its kind, the catalog's login where it reaches
// (http::Login), and accepts a gzip body. It holds no state of its own: one Client
// serves any number of threads at once.
class Client {
 public:
  explicit Client(http::Options options);

  // The feed at `url`, with every href resolved against the URL it was
  // finally served from (after redirects). Errors: "build request for %s: %w"
  // for a URL that cannot be requested, "fetch %s: %w" when no response came
  // (network, time-out, cancellation of ctx), "fetch %s: %s" with the status
  // text for any status but 200, "read %s: %w" when the body broke off, and
  // the errors of Parse.
  [[nodiscard]] Result<std::shared_ptr<Feed>> Fetch(const ContextPtr& ctx, const std::string& url,
                                                    const http::Login& login);
  // The search URL template of the OpenSearch description at `url`, a
  // relative template resolved against the description's address; the
  // same errors, then those of ParseOpenSearch. The error of a status
  // other than 200 carries it (Error::HTTPStatus).
  [[nodiscard]] Result<std::string> FetchOpenSearch(const ContextPtr& ctx, const std::string& url,
                                                    const http::Login& login);
  // The search URL template for a feed's search link (Feed::SearchHref and
  // SearchType): the href itself when it is typed as an Atom feed and holds
  // "{searchTerms}", else the template of the OpenSearch description it
  // names (FetchOpenSearch). The caller may cache the result by href.
  [[nodiscard]] Result<std::string> SearchTemplate(const ContextPtr& ctx, const std::string& href,
                                                   const std::string& type,
                                                   const http::Login& login);
  // The results of `query` through the search template `tmpl` (SearchURL,
  // then Fetch). A 404 answer counts as no results: an empty feed, as
  // servers answer a search without hits that way.
  [[nodiscard]] Result<std::shared_ptr<Feed>> Search(const ContextPtr& ctx, const std::string& tmpl,
                                                     const std::string& query,
                                                     const http::Login& login);

  // The options of the HTTP client underneath (its politeness gate).
  const http::Options& options() const { return http_->options(); }

 private:
  struct Document {
    std::string body;
    std::string url;  // where it was finally served from
  };
  Result<Document> get(const ContextPtr& ctx, const std::string& url, const http::Login& login,
                       const char* accept);

  std::unique_ptr<http::Client> http_;
};

// The run's catalog client: 30 s per request, connection to end of body.
std::unique_ptr<Client> NewClient();

}  // namespace opds::catalog
