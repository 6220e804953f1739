#pragma once
// The account commands of the page: password sign-in, sign-out, session
// restore, the Discord/Steam sign-in and the finishing of a new account.
// Each returns the call's one answer.
//
// Guarantees: every sign-in changes the session and the remembered sign-in
// only on success, under the session lock, in one step (with `remember`
// false the remembered sign-in is removed and nothing is written). Of
// several Discord/Steam attempts only the newest is current: starting one
// cancels the one before and drops a pending sign-up; the "oauth lock" is
// taken before the "signup lock", and the session lock is never requested
// while either is held.
#include <string>

#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"

namespace zb::app {

Answer login(App& app, const std::string& email, const std::string& password, bool remember);
Answer logout(App& app);
Answer restore_session(App& app);
Answer oauth_login(App& app, const std::string& provider, bool remember);
Answer oauth_signup(App& app, const std::string& email, const std::string& password, bool remember);

}  // namespace zb::app
