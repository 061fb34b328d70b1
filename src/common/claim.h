// Which names already in the target a stage may take as its own. The copy stage finds
// the target empty before it starts, so from then on only what the run itself made there
// is the run's own: any other name was planted (the volume may be shared with another
// container) and is refused, never filled. On its own, a copy merges into what is there.
#pragma once

namespace ovx {

enum class Claim {
  any,      // merge into whatever is there, as cp -R would
  runsOwn,  // only what this run made; failures name the list entry they belong to
};

}  // namespace ovx
