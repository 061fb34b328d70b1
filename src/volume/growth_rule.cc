/*
 * Turns each file's timing and sleep result into a slot move through two opposed streak counters,
 * where a file resets the one it contradicts.
 */
#include "volume/growth_rule.h"

namespace ovx {

bool isSlowFile(std::uint64_t tookNs, std::uint64_t bytes) {
  // Comparing first keeps the unsigned subtraction from wrapping: 50,000 ns is slow for 1,999
  // bytes, not for 2,000.
  return tookNs > kSlowFileNs && tookNs - kSlowFileNs > bytes;
}

SlotMove afterFile(DiskWaits& w, bool slept) {
  if (slept) {
    w.awakeInRow = 0;
    if (!w.hasSlot) return SlotMove::keep;
    if (++w.sleptInRow < kSleptToYield) return SlotMove::keep;
    w.sleptInRow = 0;
    w.waitsOnDisk = true;
    return SlotMove::giveUp;
  }
  w.sleptInRow = 0;
  if (w.hasSlot) return SlotMove::keep;
  if (w.waitsOnDisk && ++w.awakeInRow < kCachedStreak) return SlotMove::keep;
  w.waitsOnDisk = false;
  w.awakeInRow = 0;
  return SlotMove::claim;
}

}  // namespace ovx
