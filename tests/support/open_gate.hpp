#pragma once
// Opens of one file held until the test lets them go: a fanotify permission
// mark (FAN_OPEN_PERM) on the file, so that whichever process opens it (the
// launcher's back end, say) waits inside open(2), O_NONBLOCK or not, until
// the gate answers. That makes "while the uninstall runs" a state a test can
// wait for and keep, instead of a moment it has to hit with a timer.
// Needs CAP_SYS_ADMIN; watch() says so when the system refuses.
//
//   auto gate = OpenGate::watch(state_dir / ".lock");   // holds the first open
//   ... something starts and opens the file ...
//   ASSERT_TRUE(gate->wait_held(20s));                   // it waits there now
//   gate->release();                                     // it goes on
//
// A gate that holds none counts the opens:
//
//   auto opens = OpenGate::watch(ca_file, 0);
//   ... run what opens it ...
//   EXPECT_EQ(opens->opens(), 1u);
//
// A gate on reads (FAN_ACCESS_PERM) holds each read(2) of the file in turn,
// so that a test can act between two reads of a reader it does not control:
//
//   auto reads = OpenGate::watch(record, OpenGate::kEvery, OpenGate::Access::reads);
//   while (reads->wait_holding(20s) && !far_enough()) reads->let_one_go();
//
// The mark is on the file itself (its inode): a file replaced by a rename is
// another file. Opens by this test program pass like any other.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::testing {

class OpenGate {
 public:
  enum class Access { opens, reads };
  static constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();

  // Holds the first `hold` opens (or reads) of `file` from now on; any
  // further one passes at once. The error is the system's refusal, in words.
  static zb::Result<std::unique_ptr<OpenGate>, std::string> watch(const std::filesystem::path& file,
                                                                      std::size_t hold = 1,
                                                                      Access access = Access::opens);
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  // Lets every held open go.
  ~OpenGate();

  // True once `hold` opens wait at the gate, within `limit`.
  bool wait_held(std::chrono::milliseconds limit);
  // True once one open or read waits at the gate, within `limit`.
  bool wait_holding(std::chrono::milliseconds limit);
  // Lets the one that has waited longest go.
  void let_one_go();
  // Lets the held opens go, and every later one.
  void release();
  // Every open seen so far, held or let pass: an open that has returned was
  // seen, for the kernel waits for the gate's answer (which never merges
  // opens, as a plain notice of them may).
  std::size_t opens();

 private:
  OpenGate(common::UniqueFd group, std::size_t hold);
  void serve();
  void answer(int event_fd);

  common::UniqueFd group_;
  common::UniqueFd stop_;  // an eventfd that ends serve()
  std::size_t hold_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<int> held_;  // the event descriptors of the waiting opens
  std::size_t seen_ = 0;   // opens held so far
  std::size_t opens_ = 0;  // every open seen
  bool released_ = false;
  std::thread server_;
};

}  // namespace zb::testing
