#include "net/login.h"

#include <string_view>
#include <utility>

#include "net/http.h"

namespace opds::http {

Login::Login(std::string home, std::string user, std::string pass)
    : home_(std::move(home)), user_(std::move(user)), pass_(std::move(pass)) {}

bool Login::Reaches(const std::string& url) const {
  if (user_.empty()) return false;
  const std::string from = Origin(home_);
  const std::string to = Origin(url);
  if (from.empty() || to.empty()) return false;
  if (from == to) return true;
  static constexpr std::string_view kHttp = "http://", kHttps = "https://";
  if (!from.starts_with(kHttp) || !from.ends_with(":80")) return false;
  if (!to.starts_with(kHttps) || !to.ends_with(":443")) return false;
  std::string_view from_host(from);
  from_host = from_host.substr(kHttp.size(), from_host.size() - kHttp.size() - 3);
  std::string_view to_host(to);
  to_host = to_host.substr(kHttps.size(), to_host.size() - kHttps.size() - 4);
  return from_host == to_host;
}

Login Login::For(const std::string& url) const {
  if (!Reaches(url)) return Login();
  return Login(url, user_, pass_);
}

Login Login::ServedFrom(const std::string& served) const {
  if (!Reaches(served)) return *this;
  return Login(served, user_, pass_);
}

}  // namespace opds::http
