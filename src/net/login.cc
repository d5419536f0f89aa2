/*
 * Decides whether a catalog's login may travel with a request. The origin of the login's home is
 * worked out once, and reachesOrigin compares a target origin against it: an exact match passes,
 * and so does the same host moved from http on port 80 to https on port 443. Reaches answers that
 * question directly. For and ServedFrom build a new Login with the same user and password but
 * rebased on the new address, so that later checks start from the new origin.
 */
#include "net/login.h"

#include <string_view>
#include <utility>

#include "net/http.h"

namespace opds::http {

Login::Login(std::string home, std::string user, std::string pass)
    : home_(std::move(home)), user_(std::move(user)), pass_(std::move(pass)) {
  // Worked out once: every request and redirect asks where the login goes.
  if (!user_.empty()) origin_ = Origin(home_);
}

// Takes the origin already computed by the caller, so Origin is not run a second time for the same
// address.
Login::Login(std::string home, std::string origin, const Login& from)
    : home_(std::move(home)), user_(from.user_), pass_(from.pass_), origin_(std::move(origin)) {}

bool Login::reachesOrigin(const std::string& to) const {
  const std::string& from = origin_;
  // An empty origin on either side means no http or https origin could be found, so nothing is
  // ever reached from it or to it.
  if (user_.empty() || from.empty() || to.empty()) return false;
  if (from == to) return true;
  static constexpr std::string_view kHttp = "http://", kHttps = "https://";
  // Only an upgrade is allowed past this point, so the source must be plain http on port 80 and
  // the target https on port 443; a downgrade fails here.
  if (!from.starts_with(kHttp) || !from.ends_with(":80")) return false;
  if (!to.starts_with(kHttps) || !to.ends_with(":443")) return false;
  std::string_view from_host(from);
  from_host = from_host.substr(kHttp.size(), from_host.size() - kHttp.size() - 3);
  std::string_view to_host(to);
  to_host = to_host.substr(kHttps.size(), to_host.size() - kHttps.size() - 4);
  return from_host == to_host;
}

bool Login::Reaches(const std::string& url) const {
  return !user_.empty() && reachesOrigin(Origin(url));
}

Login Login::For(const std::string& url) const {
  if (user_.empty()) return Login();
  std::string to = Origin(url);
  if (!reachesOrigin(to)) return Login();
  return Login(url, std::move(to), *this);
}

Login Login::ServedFrom(const std::string& served) const {
  // Unlike For, a target this login does not reach leaves it unchanged rather than empty, so links
  // on a page served from elsewhere still carry the catalog's login.
  if (user_.empty()) return *this;
  std::string to = Origin(served);
  if (!reachesOrigin(to)) return *this;
  return Login(served, std::move(to), *this);
}

}  // namespace opds::http
