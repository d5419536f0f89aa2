#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "catalog/feed.h"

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
// the Accept for its kind, HTTP basic authentication when creds.User is not
// empty, and accepts a gzip body. It holds no state of its own: one Client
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
                                                    const Credentials& creds);
  // The search URL template of the OpenSearch description at `url`; the
  // same errors, then those of ParseOpenSearch.
  [[nodiscard]] Result<std::string> FetchOpenSearch(const ContextPtr& ctx, const std::string& url,
                                                    const Credentials& creds);

 private:
  struct Document {
    std::string body;
    std::string url;  // where it was finally served from
  };
  Result<Document> get(const ContextPtr& ctx, const std::string& url, const Credentials& creds,
                       const char* accept);

  std::unique_ptr<http::Client> http_;
};

// The run's catalog client: 30 s per request, connection to end of body.
std::unique_ptr<Client> NewClient();

}  // namespace opds::catalog
