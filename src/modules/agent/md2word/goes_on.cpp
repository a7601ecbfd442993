// Kept apart from the office tools: the readers built on their own for fuzzing use it too.
#include "modules/agent/md2word/internal.h"

#include "platform/core/context.h"

namespace orv::agent::md2word {

bool GoesOn::operator()() const {
  if (!ctx_ || stopped_) return !stopped_;
  if (turns_++ % kTurnsPerLook == 0) stopped_ = ctx_->Done();
  return !stopped_;
}

}  // namespace orv::agent::md2word
