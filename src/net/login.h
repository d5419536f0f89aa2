#pragma once

#include <string>

// The one rule for where a catalog's login goes.
namespace opds::http {

// A catalog's login (user and password) with the address whose origin it
// belongs to. It goes with a request only to that origin (scheme, host and
// port), or to the same host moved from http on port 80 to https on port
// 443: an upgrade keeps it; a downgrade, another host or another port never
// does. A login without a user is none, whatever its password.
// A plain value: copy it freely, read it from any thread.
class Login {
 public:
  Login() = default;
  // The login of the catalog at `home`.
  Login(std::string home, std::string user, std::string pass);

  // Whether the login goes with a request for `url`; never for a URL
  // without an http or https origin, nor when there is no user.
  bool Reaches(const std::string& url) const;
  // The login a request for `url` carries: this one, then belonging to
  // url's origin (so that the request's redirects go on by the same rule),
  // when it reaches there; else none.
  Login For(const std::string& url) const;
  // The login for what a page finally served from `served` links to: this
  // one moved to served's origin when it reaches there (the catalog's
  // upgrade to https, after which it never goes back to plain http), else
  // this one unchanged.
  Login ServedFrom(const std::string& served) const;

  bool empty() const { return user_.empty(); }
  const std::string& home() const { return home_; }
  const std::string& user() const { return user_; }
  const std::string& pass() const { return pass_; }

 private:
  // The login of `from` belonging to `home`, whose origin is `origin`.
  Login(std::string home, std::string origin, const Login& from);
  bool reachesOrigin(const std::string& origin) const;

  std::string home_;
  std::string user_;
  std::string pass_;
  std::string origin_;  // of home_; empty without a user
};

}  // namespace opds::http
