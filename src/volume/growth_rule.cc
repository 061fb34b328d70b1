#include "volume/growth_rule.h"

#include "volume/copy_plan.h"

namespace ovx {

bool isSlowFile(std::uint64_t tookNs, std::uint64_t bytes) {
  return tookNs > kSlowFileNs && tookNs - kSlowFileNs > bytes;
}

SlotMove afterFile(WaitWatch& w, bool slept, const CopyPlan& plan) {
  if (slept) {
    w.awakeInRow = 0;
    if (!w.hasSlot) return SlotMove::keep;
    if (++w.sleptInRow < plan.sleptToYield) return SlotMove::keep;
    w.sleptInRow = 0;
    w.waitsOnDisk = true;
    return SlotMove::giveUp;
  }
  w.sleptInRow = 0;
  if (w.hasSlot) return SlotMove::keep;
  if (w.waitsOnDisk && ++w.awakeInRow < plan.cachedStreak) return SlotMove::keep;
  w.waitsOnDisk = false;
  w.awakeInRow = 0;
  return SlotMove::claim;
}

}  // namespace ovx
