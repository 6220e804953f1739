#pragma once
// The bound the tests of large records hold a run, an uninstall or a reader
// to, and whether this build can show it.

namespace zb::testing {

// Peak resident KiB that a reader of any record stays below.
inline constexpr long kMostRecordKib = 256 * 1024;

// Peak memory is the product build's to show: the sanitizers hold freed
// memory back and pad every allocation.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakMemoryCounts = false;
#else
inline constexpr bool kPeakMemoryCounts = true;
#endif

}  // namespace zb::testing
