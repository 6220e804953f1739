#pragma once
// A real Secret Service for tests: the test program runs itself again on a
// private session bus with gnome-keyring-daemon unlocked in a throw-away
// HOME, so that no test ever touches the keyring of whoever runs it. The bus
// and the daemon end with the program, and have ended when the rerun returns.
//
//   int main(int argc, char** argv) {
//     if (!zb::testing::in_secret_session()) return zb::testing::rerun_in_secret_session(argc, argv);
//     ...
namespace zb::testing {

// The variable set inside the private session.
inline constexpr const char* kSecretSessionVar = "ZB_TEST_SECRET_SESSION";

bool in_secret_session();

// Runs this program with the same arguments inside the session; its exit
// status.
int rerun_in_secret_session(int argc, char** argv);

}  // namespace zb::testing
